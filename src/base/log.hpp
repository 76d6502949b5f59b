#pragma once

// The process-wide operational log (standard error) and the few lines for standard output.
// Every record is exactly one line of valid UTF-8: control characters in a message are escaped.
//
// Once startLogWriter has run, lines go to a bounded queue that one writer thread drains, so a
// reader of standard error that stops reading (a stuck journal, a full pipe) never stalls the
// threads that serve requests. The writer gathers what comes within a few milliseconds of a line
// and writes it together, so a line may reach its descriptor that much later; flushLog and
// stopLogWriter do not wait for the gather. When the queue is full a line is dropped and counted;
// the writer reports the count in a line of its own once it has caught up. Before the writer starts
// (and after it stops) each line is written at once, as a short program expects; after a writer
// that could not finish was cut loose at exit, lines are dropped and counted.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qimo {

// Escapes CR, LF, TAB, other C0 controls and DEL (\n, \r, \t, \xNN), the C1 controls and the
// line and paragraph separators (\u0085, \u2028), and replaces each byte of invalid UTF-8 with
// U+FFFD (as the JSON writer does), so a text stays on one line and reads the same in both log
// forms. Every other character is kept as it is.
std::string escapeControl(std::string_view text);

// The request a log line belongs to: its id and the label of its endpoint (a string literal).
// Passed down with the request's work, so every line it causes can say whose it is.
struct RequestTag {
    std::string id;
    std::string_view endpoint;
};

enum class LogFormat {
    text,  // "YYYY/MM/DD HH:MM:SS message"
    json,  // {"time":"RFC 3339 with offset","msg":"message","request_id":"…","endpoint":"…"}
};

// Chosen once at start, before any thread logs.
void setLogFormat(LogFormat format);

// How much a line matters. The level is the message's first word ("[INFO] 获取到 2 个代理"), in
// both forms, as these lines have always read; a line given no level has no such word.
enum class LogLevel { debug, info, warn, error };

// "[DEBUG] ", "[INFO] ", "[WARN] ", "[ERROR] ": what a level puts before the message.
std::string_view logLevelPrefix(LogLevel level);

// One record on standard error: in the text form "YYYY/MM/DD HH:MM:SS " (local time) + message +
// "\n"; in the JSON form one object a line, with the request's id and endpoint when tag has them.
void logLine(std::string_view message);
void logLine(const RequestTag& tag, std::string_view message);

// The same with the level's prefix before the message.
void logLine(LogLevel level, std::string_view message);
void logLine(LogLevel level, const RequestTag& tag, std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
    logLine(fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void logf(const RequestTag& tag, fmt::format_string<Args...> format, Args&&... args) {
    logLine(tag, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void logf(LogLevel level, const RequestTag& tag, fmt::format_string<Args...> format,
          Args&&... args) {
    fmt::memory_buffer line;
    const std::string_view prefix = logLevelPrefix(level);
    line.append(prefix.data(), prefix.data() + prefix.size());
    fmt::format_to(std::back_inserter(line), format, std::forward<Args>(args)...);
    logLine(tag, std::string_view(line.data(), line.size()));
}

template <typename... Args>
void logf(LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
    logf(level, RequestTag{}, format, std::forward<Args>(args)...);
}

// message + "\n" to standard output, as one record (escaped; no prefix).
void stdoutLine(std::string_view message);

// Where log lines go; tests redirect it to capture them. Pass nullptr to restore standard error.
// A sink is called at once, on the logging thread, whether or not the writer runs.
using LogSink = void (*)(std::string_view line, void* context);
void setLogSink(LogSink sink, void* context);

struct LogWriterOptions {
    int errFd = 2;  // where log lines go
    int outFd = 1;  // where standard-output lines go
    // Most bytes the queue holds, the batch being written included (a line counts its buffer and
    // a small overhead).
    std::size_t capacityBytes = std::size_t{4} << 20;
};

// Starts the writer thread (once; later calls do nothing while it runs).
void startLogWriter(const LogWriterOptions& options = {});

// Waits until every queued line is written, for at most `limit`; false when time ran out (the
// reader still does not read). Without a writer there is nothing to wait for.
bool flushLog(std::chrono::milliseconds limit);

// Flushes (for at most `limit`) and stops the writer; later lines are written at once again. A
// writer stuck on a reader that never reads is left behind (the process is ending anyway) and
// later lines are dropped and counted, so no thread that logs waits on that reader.
void stopLogWriter(std::chrono::milliseconds limit);

// Lines dropped because the queue was full or the writer was cut loose, since the process started.
std::uint64_t logLinesDropped();

}  // namespace qimo

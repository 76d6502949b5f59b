#include "base/log.hpp"

#include "base/json.hpp"
#include "base/utf8.hpp"

#include <sys/uio.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace qimo {

namespace {

struct Record {
    int fd;
    std::string text;  // whole lines, newline included
};

// What a queued line costs beyond its text's buffer: its slot in the queue, twice over since a
// vector may hold up to twice the room it uses, and the allocator's header. So a flood of short
// lines is bounded too.
constexpr std::size_t kRecordOverhead = 2 * sizeof(Record) + 16;

// How long the writer, woken by a line, waits for more before writing: a line reaches its
// descriptor at most this late, and a busy service wakes the writer at most about a hundred
// times a second instead of once a line or so.
constexpr std::chrono::milliseconds kLogGatherTime{10};

std::size_t recordCost(const std::string& text) { return text.capacity() + kRecordOverhead; }

// Everything the log shares between threads, behind one lock: the sink, and the writer's queue.
// Never destroyed: a writer stuck on a reader that never reads may outlive main.
struct LogState {
    std::mutex mutex;
    LogSink sink = nullptr;
    void* sinkContext = nullptr;

    bool running = false;  // a writer thread drains the queue
    bool stopping = false;
    std::uint64_t generation = 0;  // which writer is the current one
    bool writing = false;          // the writer holds a batch outside the lock
    bool asleep = false;           // the writer waits for a first line: only then is it woken
    int flushers = 0;              // threads in flushLog, which must not wait for the gather
    // A writer was cut loose at exit, stuck on a reader that does not read: lines are dropped
    // (and counted) from then on, since writing them would block the logging thread instead.
    bool abandoned = false;
    LogWriterOptions options;
    std::vector<Record> queue;
    // The cost of the queued lines, and of the batch the writer took and has not written yet:
    // together they stay within options.capacityBytes.
    std::size_t queuedBytes = 0;
    std::size_t heldBytes = 0;
    std::uint64_t droppedSinceReport = 0;
    std::condition_variable wake;  // the writer: work or stop
    std::condition_variable idle;  // flushers: the queue is empty and written
};

LogState& state() {
    static LogState* const instance = new LogState;
    return *instance;
}

std::atomic<std::uint64_t> droppedTotal{0};
LogFormat logFormat = LogFormat::text;

// Retries short writes; gives up on any other error (there is nowhere left to report it).
void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string timePrefix() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[32];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
    return std::string(buf, n);
}

// RFC 3339 local time with milliseconds and the offset: "2026-12-16T23:40:01.123+08:00".
std::string rfc3339Now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char buf[32];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
    const long offset = local.tm_gmtoff / 60;
    return fmt::format("{}.{:03}{}{:02}:{:02}", std::string_view(buf, n), millis,
                       offset < 0 ? '-' : '+', std::abs(offset) / 60, std::abs(offset) % 60);
}

std::string jsonRecord(const RequestTag& tag, std::string_view message) {
    std::string line = "{\"time\":";
    appendJsonString(line, rfc3339Now());
    line += ",\"msg\":";
    appendJsonString(line, sanitizeUtf8(message));
    if (!tag.id.empty()) {
        line += ",\"request_id\":";
        appendJsonString(line, tag.id);
    }
    if (!tag.endpoint.empty()) {
        line += ",\"endpoint\":";
        appendJsonString(line, tag.endpoint);
    }
    line += "}\n";
    return line;
}

// One whole line of the log in the chosen form; message already escaped.
std::string record(const RequestTag& tag, std::string_view message) {
    if (logFormat == LogFormat::json) return jsonRecord(tag, message);
    std::string line = timePrefix();
    // Exactly: a queued line counts its buffer, not its length.
    line.reserve(line.size() + message.size() + 1);
    line += message;
    line += '\n';
    return line;
}

// writev of every piece, retrying short writes; gives up on any other error, as writeAll does.
void writeAllPieces(int fd, iovec* pieces, int count) {
    while (count > 0) {
        ssize_t n = ::writev(fd, pieces, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        auto written = static_cast<std::size_t>(n);
        while (count > 0 && written >= pieces->iov_len) {
            written -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + written;
            pieces->iov_len -= written;
        }
    }
}

// Writes a batch in order, consecutive lines for one descriptor in one writev, straight from the
// records: a copy of the batch would be memory the queue's bound does not see.
void writeBatch(const std::vector<Record>& batch) {
    constexpr int kPiecesPerWrite = 64;
    std::array<iovec, kPiecesPerWrite> pieces{};
    int count = 0;
    int runFd = -1;
    for (const Record& record : batch) {
        if (count > 0 && (record.fd != runFd || count == kPiecesPerWrite)) {
            writeAllPieces(runFd, pieces.data(), count);
            count = 0;
        }
        runFd = record.fd;
        pieces[static_cast<std::size_t>(count++)] =
            iovec{.iov_base = const_cast<char*>(record.text.data()), .iov_len = record.text.size()};
    }
    if (count > 0) writeAllPieces(runFd, pieces.data(), count);
}

void runWriter(std::uint64_t generation) {
    LogState& s = state();
    std::vector<Record> batch;
    std::unique_lock lock(s.mutex);
    for (;;) {
        s.asleep = true;
        s.wake.wait(lock, [&] {
            return !s.queue.empty() || s.droppedSinceReport > 0 || s.stopping ||
                   s.generation != generation;
        });
        s.asleep = false;
        // Lines that follow the first within the gather time go out with it, in one write and
        // for one wake-up of this thread; under load a thread that logs then never wakes it.
        // A flush, a stop or a queue half full cuts the gather short.
        s.wake.wait_for(lock, kLogGatherTime, [&] {
            return s.stopping || s.flushers > 0 || s.generation != generation ||
                   2 * (s.queuedBytes + s.heldBytes) >= s.options.capacityBytes;
        });
        // A writer that was cut loose while it was stuck leaves the queue to its successor.
        if (s.generation != generation) return;
        if (s.queue.empty() && s.droppedSinceReport == 0) break;  // stopping, and all written
        // The queue starts again from an empty vector: the batch's storage is freed once written.
        batch.swap(s.queue);
        s.heldBytes = std::exchange(s.queuedBytes, 0);
        const std::uint64_t dropped = std::exchange(s.droppedSinceReport, 0);
        const int errFd = s.options.errFd;
        s.writing = true;
        lock.unlock();

        writeBatch(batch);
        std::vector<Record>().swap(batch);
        // Said once the writer has caught up with what was queued before the drops.
        if (dropped > 0)
            writeAll(errFd, record(RequestTag{}, fmt::format("{} 条日志被丢弃", dropped)));

        lock.lock();
        if (s.generation != generation) return;
        s.writing = false;
        s.heldBytes = 0;
        if (s.queue.empty()) s.idle.notify_all();
    }
    s.running = false;
    s.stopping = false;
    s.idle.notify_all();
}

// Queues the text, or writes it at once when no writer runs. fd picks the descriptor: 2 for the
// log, 1 for standard output (the writer's options may point them elsewhere).
void emit(int fd, std::string text) {
    LogState& s = state();
    std::unique_lock lock(s.mutex);
    if (s.abandoned) {
        droppedTotal.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (!s.running) {
        writeAll(fd, text);
        return;
    }
    const int target = fd == 1 ? s.options.outFd : s.options.errFd;
    const std::size_t cost = recordCost(text);
    if (s.queuedBytes + s.heldBytes + cost > s.options.capacityBytes) {
        ++s.droppedSinceReport;
        droppedTotal.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    s.queuedBytes += cost;
    s.queue.push_back(Record{target, std::move(text)});
    const bool wakeWriter = s.asleep && s.queue.size() == 1;
    const bool halfFull = 2 * (s.queuedBytes + s.heldBytes) >= s.options.capacityBytes;
    lock.unlock();
    if (wakeWriter || halfFull) s.wake.notify_one();
}

}  // namespace

std::string escapeControl(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else if (c == '\t') {
                out += "\\t";
            } else if (c < 0x20 || c == 0x7F) {
                out += "\\x";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        const std::size_t n = utf8SequenceLength(text, i);
        if (n == 0) {
            out += kReplacement;  // one for each byte that starts no character, as JSON has it
            ++i;
            continue;
        }
        const auto second = static_cast<unsigned char>(text[i + 1]);
        if (c == 0xC2 && second <= 0x9F) {
            // A C1 control (U+0080 to U+009F): NEL breaks lines, CSI drives terminals.
            out += "\\u00";
            out += kHex[second >> 4];
            out += kHex[second & 0xF];
        } else if (c == 0xE2 && second == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
            // U+2028 and U+2029, the line and paragraph separators.
            out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        } else {
            out.append(text.substr(i, n));
        }
        i += n;
    }
    return out;
}

void setLogFormat(LogFormat format) { logFormat = format; }

std::string_view logLevelPrefix(LogLevel level) {
    switch (level) {
        case LogLevel::debug:
            return "[DEBUG] ";
        case LogLevel::info:
            return "[INFO] ";
        case LogLevel::warn:
            return "[WARN] ";
        case LogLevel::error:
            return "[ERROR] ";
    }
    return "";
}

void logLine(std::string_view message) { logLine(RequestTag{}, message); }

void logLine(LogLevel level, std::string_view message) { logLine(level, RequestTag{}, message); }

void logLine(LogLevel level, const RequestTag& tag, std::string_view message) {
    const std::string_view prefix = logLevelPrefix(level);
    std::string line;
    line.reserve(prefix.size() + message.size());
    line += prefix;
    line += message;
    logLine(tag, line);
}

// A line is as long as its message: request values in it are bounded by the server's header limit,
// upstream texts by the exchange's error texts. Both forms carry the same message text.
void logLine(const RequestTag& tag, std::string_view message) {
    std::string escaped = escapeControl(message);
    {
        LogState& s = state();
        std::lock_guard lock(s.mutex);
        if (s.sink != nullptr) {
            s.sink(escaped, s.sinkContext);
            return;
        }
    }
    emit(2, record(tag, escaped));
}

void stdoutLine(std::string_view message) {
    std::string line = escapeControl(message);
    line += '\n';
    emit(1, std::move(line));
}

void setLogSink(LogSink sink, void* context) {
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    s.sinkContext = context;
    s.sink = sink;
}

void startLogWriter(const LogWriterOptions& options) {
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    if (s.running) return;
    s.options = options;
    s.running = true;
    s.stopping = false;
    s.abandoned = false;
    std::thread(runWriter, ++s.generation).detach();
}

bool flushLog(std::chrono::milliseconds limit) {
    LogState& s = state();
    std::unique_lock lock(s.mutex);
    ++s.flushers;
    s.wake.notify_one();
    const bool flushed = s.idle.wait_for(lock, limit, [&] {
        return !s.running || (s.queue.empty() && !s.writing && s.droppedSinceReport == 0);
    });
    --s.flushers;
    return flushed;
}

void stopLogWriter(std::chrono::milliseconds limit) {
    LogState& s = state();
    std::unique_lock lock(s.mutex);
    if (!s.running) return;
    s.stopping = true;
    s.wake.notify_one();
    // The writer clears `running` once everything is written; from then on lines are written
    // directly. A writer that cannot finish is cut loose, and lines from then on are dropped: the
    // reader it is stuck on would hold up every thread that logs, with the lock held.
    if (!s.idle.wait_for(lock, limit, [&] { return !s.running; })) {
        ++s.generation;
        s.running = false;
        s.stopping = false;
        s.writing = false;
        s.abandoned = true;
        std::vector<Record>().swap(s.queue);
        s.queuedBytes = 0;
        s.heldBytes = 0;
    }
}

std::uint64_t logLinesDropped() { return droppedTotal.load(std::memory_order_relaxed); }

}  // namespace qimo

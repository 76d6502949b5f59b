#pragma once

// The process-wide operational log (standard error) and the few lines for standard output.
// Every record is exactly one line: control characters in a message are escaped.

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qimo {

// Escapes CR, LF, TAB, other C0 controls and DEL (\n, \r, \t, \xNN) so a text stays on one line.
std::string escapeControl(std::string_view text);

// Writes "YYYY/MM/DD HH:MM:SS " (local time) + message + "\n" to standard error in one write.
void logLine(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
    logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Writes message + "\n" to standard output in one write (escaped; no prefix).
void stdoutLine(std::string_view message);

// Where log lines go; tests redirect it to capture them. Pass nullptr to restore standard error.
using LogSink = void (*)(std::string_view line, void* context);
void setLogSink(LogSink sink, void* context);

}  // namespace qimo

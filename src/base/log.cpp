#include "base/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

namespace qimo {

namespace {

std::mutex outputMutex;
std::atomic<LogSink> logSink{nullptr};
std::atomic<void*> logSinkContext{nullptr};

// One write per line, so that lines of concurrent threads never interleave; retries short writes.
void writeAll(int fd, std::string_view text) {
    std::lock_guard lock(outputMutex);
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report it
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

}  // namespace

std::string escapeControl(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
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
            out += ch;
        }
    }
    return out;
}

void logLine(std::string_view message) {
    std::string escaped = escapeControl(message);
    if (LogSink sink = logSink.load()) {
        sink(escaped, logSinkContext.load());
        return;
    }
    std::string line = timePrefix();
    line += escaped;
    line += '\n';
    writeAll(STDERR_FILENO, line);
}

void stdoutLine(std::string_view message) {
    std::string line = escapeControl(message);
    line += '\n';
    writeAll(STDOUT_FILENO, line);
}

void setLogSink(LogSink sink, void* context) {
    logSinkContext.store(context);
    logSink.store(sink);
}

}  // namespace qimo

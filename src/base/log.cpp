#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace qimo {

namespace {

// Guards the sink and every write, so lines of concurrent threads never interleave and a sink is
// never called after it was taken away.
std::mutex outputMutex;
LogSink logSink = nullptr;
void* logSinkContext = nullptr;

// Retries short writes; the caller holds outputMutex.
void writeAll(int fd, std::string_view text) {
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

// A line is as long as its message: request values in it are bounded by the server's header limit,
// upstream texts by the exchange's error texts. Nothing is queued: each line is written at once.
void logLine(std::string_view message) {
    std::string escaped = escapeControl(message);
    std::string line = timePrefix();
    line += escaped;
    line += '\n';
    std::lock_guard lock(outputMutex);
    if (logSink != nullptr) {
        logSink(escaped, logSinkContext);
        return;
    }
    writeAll(STDERR_FILENO, line);
}

void stdoutLine(std::string_view message) {
    std::string line = escapeControl(message);
    line += '\n';
    std::lock_guard lock(outputMutex);
    writeAll(STDOUT_FILENO, line);
}

void setLogSink(LogSink sink, void* context) {
    std::lock_guard lock(outputMutex);
    logSinkContext = context;
    logSink = sink;
}

}  // namespace qimo

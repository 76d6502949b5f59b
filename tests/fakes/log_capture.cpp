/*
 * Collects log lines for tests: while a LogCapture exists it is registered as the log sink, and
 * one mutex guards the lines between logging threads and the test reading them.
 */
#include "base/log.hpp"
#include "fakes/fakes.hpp"

namespace qimo::fakes {

LogCapture::LogCapture() { qimo::setLogSink(&LogCapture::sink, this); }

LogCapture::~LogCapture() { qimo::setLogSink(nullptr, nullptr); }

void LogCapture::sink(std::string_view line, void* self) {
    auto* capture = static_cast<LogCapture*>(self);
    std::lock_guard lock(capture->mutex_);
    capture->lines_.emplace_back(line);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool LogCapture::contains(std::string_view text) const { return count(text) > 0; }

// Counts lines, not occurrences: a line holding text twice adds one.
std::size_t LogCapture::count(std::string_view text) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& line : lines_) {
        if (line.find(text) != std::string::npos) ++n;
    }
    return n;
}

}  // namespace qimo::fakes

/*
 * A run of equal error codes lengthens the wait: lastCode_ marks the run and delay_ keeps the wait
 * last handed out.
 */
#include "http/accept_backoff.hpp"

#include <algorithm>

namespace qimo {

AcceptBackoff::Step AcceptBackoff::failed(int code) {
    if (lastCode_ != code) {
        lastCode_ = code;
        delay_ = std::chrono::milliseconds(0);
        return Step{delay_, false};
    }
    auto previous = delay_;
    // Doubling 640 ms gives 1280, cut to 1000; from then on the wait stays equal and log is false.
    delay_ = delay_.count() == 0 ? kFirst : std::min(delay_ * 2, kMax);
    return Step{delay_, delay_ != previous};
}

void AcceptBackoff::succeeded() {
    lastCode_.reset();
    delay_ = std::chrono::milliseconds(0);
}

}  // namespace qimo

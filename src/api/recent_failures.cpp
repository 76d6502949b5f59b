/*
 * Keeps failures in a ring under a mutex and extracts the text stored with them.
 */
#include "api/recent_failures.hpp"

#include <utility>

#include "base/json.hpp"
#include "base/utf8.hpp"

namespace qimo {

void RecentFailures::record(RecentFailure failure) {
    failure.error = std::string(utf8Prefix(failure.error, kErrorLimit));
    // The strings are made before the lock; inside, only a move.
    std::lock_guard lock(mutex_);
    ring_[next_] = std::move(failure);
    next_ = (next_ + 1) % kCapacity;
    // Once full, count_ stays at kCapacity and each new entry replaces the oldest.
    if (count_ < kCapacity) ++count_;
}

std::vector<RecentFailure> RecentFailures::newestFirst() const {
    std::lock_guard lock(mutex_);
    std::vector<RecentFailure> failures;
    failures.reserve(count_);
    for (std::size_t i = 1; i <= count_; ++i) {
        // Adding kCapacity keeps the unsigned index from wrapping below zero: with next_ 0 and i 1
        // this reads slot 99.
        failures.push_back(ring_[(next_ + kCapacity - i) % kCapacity]);
    }
    return failures;
}

std::string answerErrorText(std::string_view body) {
    if (Result<Json> envelope = parseJson(body)) {
        if (envelope->is_object()) {
            auto error = envelope->find("error");
            // get_ref throws on a value of another type, so a non-string error falls through to
            // the whole body.
            if (error != envelope->end() && error->is_string()) {
                return std::string(
                    utf8Prefix(error->get_ref<const std::string&>(), RecentFailures::kErrorLimit));
            }
        }
    }
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
    return std::string(utf8Prefix(body, RecentFailures::kErrorLimit));
}

}  // namespace qimo

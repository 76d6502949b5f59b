#pragma once

// The last failed requests of the public port (a 5xx answer, or work cancelled because its client
// left), each with its time, endpoint, status, request id and the answer's error text, in a ring
// of fixed size: what an operator reads on the status page instead of grepping the log.

#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_metrics.hpp"

namespace qimo {

struct RecentFailure {
    std::chrono::system_clock::time_point time{};
    Endpoint endpoint = Endpoint::other;
    int status = 0;  // 0: cancelled, no answer was written
    std::string requestId;
    std::string error;  // the answer's error text as the client read it
};

class RecentFailures {
  public:
    static constexpr std::size_t kCapacity = 100;
    // The longest error text kept; a longer one is cut at a character boundary, so the ring's
    // memory does not grow with what the answers say (request ids are bounded by the front).
    static constexpr std::size_t kErrorLimit = 400;

    // Safe from any thread.
    void record(RecentFailure failure);
    // The failures kept, most recent first.
    std::vector<RecentFailure> newestFirst() const;

  private:
    mutable std::mutex mutex_;
    std::array<RecentFailure, kCapacity> ring_{};
    std::size_t next_ = 0;   // where the next failure goes
    std::size_t count_ = 0;  // up to kCapacity
};

// The error text a failed answer's body gives: the envelope's "error" member, or the body itself
// when it has none. Cut to RecentFailures::kErrorLimit.
std::string answerErrorText(std::string_view body);

}  // namespace qimo

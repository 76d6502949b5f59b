#pragma once

// When to accept again after accept() failed. A failure that happens once (a connection reset
// before it was taken) is retried at once; the same failure again (out of descriptors, out of
// memory) waits 5 ms, doubling up to 1 s, because an immediate retry would only spin. A success
// starts over. The log line is wanted only when the wait changes, so a failure that persists does
// not write a line per retry.

#include <chrono>
#include <optional>

namespace qimo {

class AcceptBackoff {
  public:
    static constexpr std::chrono::milliseconds kFirst{5};
    static constexpr std::chrono::milliseconds kMax{1000};

    struct Step {
        std::chrono::milliseconds delay{0};  // zero: accept again at once
        bool log = false;                    // worth a log line
    };

    // `code` tells failures apart (the system error number).
    Step failed(int code);
    void succeeded();

  private:
    std::optional<int> lastCode_;
    std::chrono::milliseconds delay_{0};
};

}  // namespace qimo

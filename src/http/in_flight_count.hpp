#pragma once

// Requests read and not yet answered, and the drain that waits for them to reach zero. Any I/O
// thread finishes requests while the drain begins on another, so exactly one rule keeps the two
// from missing each other: a finishing request lowers the count before it looks at the drain
// flag, and the drain raises the flag before it looks at the count. Whichever looks second sees
// the other's step, so a drain never waits for a request that has already gone.

#include <atomic>
#include <cstddef>

namespace qimo {

class InFlightCount {
  public:
    void started() { count_.fetch_add(1); }

    // The answer of a request was written (or could not be). True when it was the last one of a
    // drain that has begun: the caller then ends the drain. `between` runs between the two steps;
    // only a test passes one, to let a drain begin exactly there.
    template <class Between>
    bool finished(Between between) {
        const bool last = count_.fetch_sub(1) == 1;
        between();
        if (!draining_.load()) return false;
        completedInDrain_.fetch_add(1);
        return last;
    }
    bool finished() {
        return finished([] {});
    }

    // Marks the drain begun. True when nothing is in flight at that moment: the drain ends now.
    bool beginDrain() {
        draining_.store(true);
        return count_.load() == 0;
    }

    bool draining() const { return draining_.load(); }
    std::size_t inFlight() const { return count_.load(); }
    // Requests answered since the drain began.
    std::size_t completedInDrain() const { return completedInDrain_.load(); }

  private:
    std::atomic<std::size_t> count_{0};
    std::atomic<bool> draining_{false};
    std::atomic<std::size_t> completedInDrain_{0};
};

}  // namespace qimo

/*
 * Counts open connections against the cap and mirrors each one in the shared descriptor budget,
 * when there is one. I/O threads publish the start times of their oldest candidates through
 * setRoom, and the accepting side compares them in roomHolder without touching the threads' own
 * lists. Everything shared is atomic, so no lock is taken.
 */
#include "http/connection_cap.hpp"

#include <algorithm>
#include <cassert>

namespace qimo {

ConnectionCap::ConnectionCap(const Config& config)
    : config_(config), rooms_(std::make_unique<Room[]>(std::max<std::size_t>(1, config.workers))) {
    // Kept equal to the array's size, since the scans in roomHolder run up to this count; zero
    // workers becomes one.
    config_.workers = std::max<std::size_t>(1, config.workers);
}

bool ConnectionCap::descriptorsSpent() const {
    return config_.descriptors != nullptr && config_.descriptors->available() == 0;
}

bool ConnectionCap::full() const { return atCap() || descriptorsSpent(); }

void ConnectionCap::opened() {
    open_.fetch_add(1);
    if (config_.descriptors != nullptr) config_.descriptors->take(1);
}

void ConnectionCap::closed() {
    // The old value is read only by the assert, which NDEBUG removes.
    [[maybe_unused]] const std::size_t before = open_.fetch_sub(1);
    assert(before > 0 && "a connection was counted closed twice");
    if (config_.descriptors != nullptr) config_.descriptors->give(1);
}

void ConnectionCap::setRoom(std::size_t worker, std::optional<Clock::time_point> oldestServed,
                            std::optional<Clock::time_point> oldestHead) {
    Room& room = rooms_[worker];
    room.oldestServed.store(oldestServed ? oldestServed->time_since_epoch().count() : kNone);
    room.oldestHead.store(oldestHead ? oldestHead->time_since_epoch().count() : kNone);
}

std::optional<std::size_t> ConnectionCap::roomHolder(Clock::time_point now) const {
    // Closing a connection would hand its descriptor to upstream work that waits for one, not to
    // the client: only the cap is worth making room under.
    if (!atCap() || descriptorsSpent()) return std::nullopt;
    std::optional<std::size_t> holder;
    Clock::rep oldest = kNone;
    for (std::size_t i = 0; i < config_.workers; ++i) {
        const Clock::rep since = rooms_[i].oldestServed.load();
        // An empty entry holds kNone, the largest value, so the strict comparison never picks it;
        // on a tie the lower index wins.
        if (since < oldest) {
            oldest = since;
            holder = i;
        }
    }
    if (holder) return holder;
    // Heads that began at or before this moment have used up their grace: with now at 1000 ms and
    // a grace of 250 ms, one from 750 ms qualifies and one from 751 ms does not.
    const Clock::rep graceEnd = (now - config_.grace).time_since_epoch().count();
    for (std::size_t i = 0; i < config_.workers; ++i) {
        const Clock::rep since = rooms_[i].oldestHead.load();
        if (since <= graceEnd && since < oldest) {
            oldest = since;
            holder = i;
        }
    }
    return holder;
}

bool ConnectionCap::paused(Clock::time_point now) const {
    if (descriptorsSpent()) return true;
    return atCap() && !roomHolder(now);
}

ConnectionCap::Clock::duration ConnectionCap::recheckInterval() const {
    return std::clamp<Clock::duration>(config_.grace / 4, std::chrono::milliseconds(10),
                                       std::chrono::milliseconds(100));
}

}  // namespace qimo

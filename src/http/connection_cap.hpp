#pragma once

// The public port's connection cap, in one place: how many client connections are open, when
// accepting must wait, which I/O thread holds a connection that can make room, and whether the
// port is paused. Thread-safe: the accepting thread reads it, every I/O thread counts its own
// connections out and tells what it holds.
//
// The rules:
// - Below the cap (and with a descriptor free in the process's budget) clients are accepted.
// - At the cap nothing more is accepted: new clients wait in the kernel's listen queue. When one
//   waits, room is made for it by closing a connection that holds nothing being worked on:
//   first one that was served and now waits (a keep-alive connection idle between requests, or
//   one lingering after its last answer), oldest first; then a request head that has been
//   arriving for longer than the grace, oldest first. A connection with request bytes waiting
//   unread, or whose request is being worked on or answered, never makes room.
// - With nothing that can make room the port is paused, and new clients keep waiting until a
//   connection goes or becomes one that can make room: a burst larger than the cap is served in
//   rounds, and none of it is dropped.
// - The open count goes up once per accepted connection and down once per closed one; a second
//   close is a fault (a debug build asserts).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "base/descriptor_budget.hpp"

namespace qimo {

class ConnectionCap {
  public:
    using Clock = std::chrono::steady_clock;

    struct Config {
        std::size_t maxConnections = 0;
        // How long a request head may take to arrive before its connection can make room.
        Clock::duration grace = std::chrono::milliseconds(250);
        // The process's descriptors, which connections share with upstream work; none: only the
        // cap counts.
        DescriptorBudget* descriptors = nullptr;
        std::size_t workers = 1;  // I/O threads that hold connections
    };

    explicit ConnectionCap(const Config& config);

    // The accepting thread.
    bool full() const;
    void opened();
    // Any thread, once per opened().
    void closed();
    std::size_t open() const { return open_.load(); }
    std::size_t maxConnections() const { return config_.maxConnections; }
    Clock::duration grace() const { return config_.grace; }

    // What one I/O thread holds that could make room: since when its oldest served connection
    // has waited, and since when its oldest request head has been arriving (none: no such
    // connection). Set by that thread whenever its lists change.
    void setRoom(std::size_t worker, std::optional<Clock::time_point> oldestServed,
                 std::optional<Clock::time_point> oldestHead);
    // The I/O thread to ask for room, now: the one whose served connection has waited longest,
    // else the one whose head has been arriving longest past the grace; none when nothing can
    // make room, or when the descriptors rather than the cap are what is missing.
    std::optional<std::size_t> roomHolder(Clock::time_point now) const;

    // True while accepting would wait and nothing can make room: new clients wait in the listen
    // queue. Readable from any thread (readiness, metrics).
    bool paused(Clock::time_point now) const;

    // Set by the accepting thread while a client waits for room: a connection that goes or
    // becomes one that can make room must then say so.
    void setClientWaiting(bool waiting) { clientWaiting_.store(waiting); }
    bool clientWaiting() const { return clientWaiting_.load(); }

    // How often the accepting thread looks again while a client waits and nothing can make
    // room: heads pass their grace, and exchanges give descriptors back, without telling it.
    Clock::duration recheckInterval() const;

  private:
    static constexpr Clock::rep kNone = Clock::time_point::max().time_since_epoch().count();
    struct Room {
        std::atomic<Clock::rep> oldestServed{kNone};
        std::atomic<Clock::rep> oldestHead{kNone};
    };

    bool atCap() const { return open_.load() >= config_.maxConnections; }
    bool descriptorsSpent() const;

    Config config_;
    std::atomic<std::size_t> open_{0};
    std::atomic<bool> clientWaiting_{false};
    std::unique_ptr<Room[]> rooms_;
};

}  // namespace qimo

#pragma once

// The one timer of a hop. Until the hop's connection is up its limit is the hop's start +
// timeout (the lookup included), and while one of several addresses is dialled, that address's
// share of it; from the connected moment on, that moment + timeout, for everything on the
// connection. When the limit passes the timer closes the socket, which ends
// whatever waits on it; the hop then reads expired() to tell a timeout from a failure.

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace qimo {

class HopClock {
  public:
    using Clock = std::chrono::steady_clock;

    HopClock(const boost::asio::any_io_executor& executor, boost::asio::ip::tcp::socket& socket)
        : timer_(executor), state_(std::make_shared<State>(State{&socket})) {}
    // The socket goes with the hop: a wait that already fired finds it gone and does nothing.
    ~HopClock() { state_->socket = nullptr; }
    HopClock(const HopClock&) = delete;
    HopClock& operator=(const HopClock&) = delete;

    // Sets the limit; a wait for an earlier limit no longer closes anything, and whether that one
    // passed no longer counts.
    void expireAt(Clock::time_point limit) {
        limit_ = limit;
        const std::uint64_t generation = ++state_->generation;
        timer_.expires_at(limit);
        timer_.async_wait([state = state_, generation](const boost::system::error_code& error) {
            if (error || state->generation != generation || state->socket == nullptr) return;
            state->expiredGeneration = generation;
            boost::system::error_code ignored;
            state->socket->close(ignored);
        });
    }

    Clock::time_point limit() const { return limit_; }
    // The current limit passed (its timer fired, or the time is past it).
    bool expired() const {
        return state_->expiredGeneration == state_->generation || Clock::now() >= limit_;
    }

  private:
    struct State {
        boost::asio::ip::tcp::socket* socket;
        std::uint64_t generation = 0;
        std::uint64_t expiredGeneration = 0;  // generations start at 1
    };
    boost::asio::steady_timer timer_;
    std::shared_ptr<State> state_;
    Clock::time_point limit_{};
};

}  // namespace qimo

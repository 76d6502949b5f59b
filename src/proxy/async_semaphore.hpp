#pragma once

// A counting semaphore for coroutines: acquire() suspends the coroutine, never the thread, while
// every slot is taken. Waiters get freed slots in the order they asked. Not thread-safe: every
// user runs on the one executor the semaphore was made with (a single-threaded io_context).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <list>

namespace qimo {

class AsyncSemaphore {
  public:
    AsyncSemaphore(boost::asio::any_io_executor executor, std::size_t slots);
    AsyncSemaphore(const AsyncSemaphore&) = delete;
    AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

    // Takes a slot, waiting while none is free.
    boost::asio::awaitable<void> acquire();

    // Gives a slot back; the longest waiter, if any, takes it over.
    void release();

    std::size_t available() const { return available_; }
    // Coroutines suspended in acquire() that no slot has been handed to yet.
    std::size_t waiting() const;

  private:
    // A waiter sleeps on a timer that never expires by itself; release() cancels it.
    struct Waiter {
        explicit Waiter(const boost::asio::any_io_executor& executor) : wake(executor) {}
        boost::asio::steady_timer wake;
        bool granted = false;
    };

    boost::asio::any_io_executor executor_;
    std::size_t available_;
    std::list<Waiter> waiters_;
};

}  // namespace qimo

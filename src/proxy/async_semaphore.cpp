#include "proxy/async_semaphore.hpp"

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <iterator>
#include <utility>

namespace qimo {

AsyncSemaphore::AsyncSemaphore(boost::asio::any_io_executor executor, std::size_t slots)
    : executor_(std::move(executor)), available_(slots) {}

boost::asio::awaitable<void> AsyncSemaphore::acquire() {
    // Free slots only exist while nobody waits: release() hands a slot to a waiter first.
    if (available_ > 0) {
        --available_;
        co_return;
    }
    Waiter& waiter = waiters_.emplace_back(executor_);
    // However the wait ends, the waiter leaves the list; one whose coroutine was cancelled after
    // a slot was handed to it passes the slot on, or the slot would be lost.
    struct Leave {
        AsyncSemaphore& semaphore;
        std::list<Waiter>::iterator waiter;
        bool keepSlot = false;
        ~Leave() {
            const bool granted = waiter->granted;
            semaphore.waiters_.erase(waiter);
            if (granted && !keepSlot) semaphore.release();
        }
    } leave{*this, std::prev(waiters_.end())};
    waiter.wake.expires_at(boost::asio::steady_timer::time_point::max());
    // The timer only ends by cancellation; release() marks the waiter granted before that, so a
    // wake-up without the mark can't take a slot nobody gave. A cancelled coroutine throws at
    // the next wait.
    while (!waiter.granted) {
        boost::system::error_code ignored;
        co_await waiter.wake.async_wait(
            boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }
    leave.keepSlot = true;
}

void AsyncSemaphore::release() {
    for (Waiter& waiter : waiters_) {
        if (!waiter.granted) {
            // The slot passes straight to the waiter, so no later acquire() can take it first.
            waiter.granted = true;
            waiter.wake.cancel();
            return;
        }
    }
    ++available_;
}

std::size_t AsyncSemaphore::waiting() const {
    return static_cast<std::size_t>(std::count_if(
        waiters_.begin(), waiters_.end(), [](const Waiter& waiter) { return !waiter.granted; }));
}

}  // namespace qimo

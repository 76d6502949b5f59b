#include "api/isbn/flights.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace qimo {

namespace asio = boost::asio;

using Completion = std::move_only_function<void(const std::exception_ptr&, HttpResponse)>;

struct Waiter {
    std::uint64_t id;
    asio::any_io_executor executor;  // where it is answered
    asio::cancellation_slot slot;    // its coroutine's, cleared before it is answered
    Completion complete;
};

struct IsbnFlights::Flight {
    Flight(std::string key, asio::any_io_executor executor, std::string startedBy)
        : key(std::move(key)), executor(std::move(executor)), startedBy(std::move(startedBy)) {}

    const std::string key;
    const asio::any_io_executor executor;  // the lookup runs here
    const std::string startedBy;
    asio::cancellation_signal stop;  // used on executor only
    // Under the flights' lock:
    std::vector<Waiter> waiters;
    bool done = false;
};

namespace {

// A waiter is answered on its own executor, its slot cleared first: the coroutine may give the
// slot to its next operation as soon as it resumes.
void answer(Waiter waiter, const std::exception_ptr& error, HttpResponse response) {
    asio::post(waiter.executor, [slot = waiter.slot, complete = std::move(waiter.complete), error,
                                 response = std::move(response)]() mutable {
        if (slot.is_connected()) slot.clear();
        complete(error, std::move(response));
    });
}

}  // namespace

// Runs once the joining coroutine is suspended; handler resumes it.
struct IsbnFlights::JoinInitiation {
    IsbnFlights* flights;
    std::string key;
    std::string requestId;
    Lookup lookup;
    std::function<void(const Joined&)> joined;

    template <class Handler>
    void operator()(Handler handler) {
        const asio::any_io_executor executor = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::shared_ptr<Flight> flight;
        std::uint64_t id = 0;
        bool start = false;
        {
            std::lock_guard lock(flights->mutex_);
            std::shared_ptr<Flight>& entry = flights->flights_[key];
            if (!entry) {
                entry = std::make_shared<Flight>(key, executor, requestId);
                start = true;
            }
            flight = entry;
            id = ++flights->nextWaiter_;
            flight->waiters.push_back(
                Waiter{id, executor, slot,
                       [handler = std::move(handler)](const std::exception_ptr& error,
                                                      HttpResponse response) mutable {
                           std::move(handler)(error, std::move(response));
                       }});
        }
        if (joined) joined(Joined{start, flight->startedBy});
        IsbnFlights* self = flights;
        if (slot.is_connected())
            slot.assign([self, flight, id](asio::cancellation_type) { self->leave(flight, id); });
        if (!start) return;
        // Not under any waiter's cancellation: only the flight's own stop ends it.
        asio::co_spawn(executor, lookup(),
                       asio::bind_cancellation_slot(flight->stop.slot(),
                                                    [self, flight](const std::exception_ptr& error,
                                                                   const HttpResponse& response) {
                                                        self->finish(flight, error, response);
                                                    }));
    }
};

// Not a coroutine itself: the initiation carries the arguments, so nothing here outlives a frame.
asio::awaitable<HttpResponse> IsbnFlights::join(std::string key, std::string requestId,
                                                Lookup lookup,
                                                std::function<void(const Joined&)> joined) {
    return asio::async_initiate<const asio::use_awaitable_t<>&,
                                void(std::exception_ptr, HttpResponse)>(
        JoinInitiation{this, std::move(key), std::move(requestId), std::move(lookup),
                       std::move(joined)},
        asio::use_awaitable);
}

// On the leaving waiter's thread, from its coroutine's cancellation.
void IsbnFlights::leave(const std::shared_ptr<Flight>& flight, std::uint64_t waiter) {
    std::optional<Waiter> left;
    bool lastOne = false;
    {
        std::lock_guard lock(mutex_);
        auto& waiters = flight->waiters;
        auto at = std::find_if(waiters.begin(), waiters.end(),
                               [waiter](const Waiter& w) { return w.id == waiter; });
        if (at == waiters.end()) return;  // already answered
        left.emplace(std::move(*at));
        waiters.erase(at);
        if (waiters.empty() && !flight->done) {
            lastOne = true;
            // A request from now on starts a lookup of its own.
            if (auto entry = flights_.find(flight->key);
                entry != flights_.end() && entry->second == flight) {
                flights_.erase(entry);
            }
        }
    }
    if (lastOne)
        asio::post(flight->executor,
                   [flight] { flight->stop.emit(asio::cancellation_type::terminal); });
    // The waiter ends as any cancelled operation does.
    answer(std::move(*left),
           std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)),
           {});
}

// On the flight's executor, when the lookup has ended.
void IsbnFlights::finish(const std::shared_ptr<Flight>& flight, const std::exception_ptr& error,
                         const HttpResponse& response) {
    std::vector<Waiter> waiters;
    {
        std::lock_guard lock(mutex_);
        flight->done = true;
        waiters = std::move(flight->waiters);
        flight->waiters.clear();
        if (auto entry = flights_.find(flight->key);
            entry != flights_.end() && entry->second == flight) {
            flights_.erase(entry);
        }
    }
    for (Waiter& waiter : waiters) answer(std::move(waiter), error, response);
}

std::size_t IsbnFlights::inFlight() const {
    std::lock_guard lock(mutex_);
    return flights_.size();
}

}  // namespace qimo

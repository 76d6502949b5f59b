#pragma once

// Simultaneous requests that would make the very same lookup share one: the first request starts
// it, the others wait for its answer. The caller names the lookup by a key that holds everything
// the lookup's answer depends on, so that a waiter never gets an answer it would not have got
// alone (a failure of another caller's account, say). The lookup runs apart from any one of them,
// so a waiter that leaves (its client hung up) only stops waiting; the lookup is cancelled when the
// last waiter has left. Its answer, a failure included, reaches the waiters of that lookup and no
// one after; an exception reaches each of them. Waiters may be on any I/O thread: each is answered
// on its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "http/handler.hpp"

namespace qimo {

class IsbnFlights {
  public:
    // Makes the lookup's work; called once per flight, by the request that starts it.
    using Lookup = std::function<DeferredWork()>;

    IsbnFlights() = default;
    IsbnFlights(const IsbnFlights&) = delete;
    IsbnFlights& operator=(const IsbnFlights&) = delete;

    struct Joined {
        bool started = true;    // false: another request's lookup was under way and is shared
        std::string startedBy;  // the request id of the one that started it
    };

    // The answer of the lookup named key: this request's own, or the one under way. joined is told
    // which, on the caller's thread, as soon as that is settled. requestId names this request to
    // later joiners.
    boost::asio::awaitable<HttpResponse> join(std::string key, std::string requestId, Lookup lookup,
                                              std::function<void(const Joined&)> joined = {});

    // Lookups under way (for tests and the status page).
    std::size_t inFlight() const;

    struct Flight;

  private:
    struct JoinInitiation;
    void leave(const std::shared_ptr<Flight>& flight, std::uint64_t waiter);
    void finish(const std::shared_ptr<Flight>& flight, const std::exception_ptr& error,
                const HttpResponse& response);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
    std::uint64_t nextWaiter_ = 0;
};

}  // namespace qimo

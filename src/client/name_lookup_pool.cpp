#include "client/name_lookup_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qimo {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

using LookupHandler = asio::any_completion_handler<void(error_code, LookupResult)>;

// A waiter's completion until a lookup, its deadline or its cancellation claims it (only one does).
struct PendingLookup {
    LookupHandler handler;
    asio::any_io_executor work;  // keeps the waiter's io_context running while the lookup is out
    asio::cancellation_slot slot;
};

// The lookups in flight for one io_context. Pool threads reach it by shared_ptr, never the
// io_context itself: once the context shuts down (closed), whatever finishes late is dropped.
struct ResolverWaiters {
    std::mutex mutex;
    bool open = true;
    std::uint64_t nextTicket = 0;
    std::unordered_map<std::uint64_t, PendingLookup> pending;
};

// Completes the waiter of ticket, if still waiting, on its own executor. The post and the release
// of its work happen under the lock, so never after the context closed.
void resolverComplete(ResolverWaiters& waiters, std::uint64_t ticket, error_code error,
                      LookupResult result) {
    const std::lock_guard lock(waiters.mutex);
    if (!waiters.open) return;
    auto node = waiters.pending.extract(ticket);
    if (node.empty()) return;
    PendingLookup& claimed = node.mapped();
    asio::post(claimed.work, [handler = std::move(claimed.handler), slot = claimed.slot, error,
                              result = std::move(result)]() mutable {
        // Run on the waiter's thread, where the slot's signal is emitted.
        if (slot.is_connected()) slot.clear();
        std::move(handler)(error, std::move(result));
    });
}

bool resolverStillWaiting(ResolverWaiters& waiters, std::uint64_t ticket) {
    const std::lock_guard lock(waiters.mutex);
    return waiters.open && waiters.pending.contains(ticket);
}

// One per execution context: drops the handlers of lookups in flight when the context shuts down,
// while it still stands, so that a late answer finds nothing to complete.
class ResolverWaitersService : public asio::execution_context::service {
  public:
    using key_type = ResolverWaitersService;
    static inline asio::execution_context::id id;

    explicit ResolverWaitersService(asio::execution_context& context)
        : service(context), waiters_(std::make_shared<ResolverWaiters>()) {}

    [[nodiscard]] const std::shared_ptr<ResolverWaiters>& waiters() const { return waiters_; }

  private:
    void shutdown() override {
        std::unordered_map<std::uint64_t, PendingLookup> dropped;
        {
            const std::lock_guard lock(waiters_->mutex);
            waiters_->open = false;
            dropped.swap(waiters_->pending);
        }
        // dropped goes here, outside the lock: the coroutine frames its handlers hold with it.
    }

    std::shared_ptr<ResolverWaiters> waiters_;
};

struct ResolverJob {
    std::string host;
    std::uint16_t port = 0;
    std::shared_ptr<ResolverWaiters> waiters;
    std::uint64_t ticket = 0;
};

LookupResult resolverTimedOut() {
    return {.endpoints = {}, .failure = {.kind = LookupFailure::Kind::timedOut, .cause = {}}};
}

}  // namespace

struct NameLookupPool {
    std::size_t maxThreads;
    BlockingLookup lookup;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<ResolverJob> queue;
    std::vector<std::thread> threads;
    std::size_t idle = 0;
    bool stopping = false;

    NameLookupPool(std::size_t max, BlockingLookup blocking)
        : maxThreads(max), lookup(std::move(blocking)) {}
    NameLookupPool(const NameLookupPool&) = delete;
    NameLookupPool& operator=(const NameLookupPool&) = delete;
    NameLookupPool(NameLookupPool&&) = delete;
    NameLookupPool& operator=(NameLookupPool&&) = delete;

    ~NameLookupPool() {
        {
            const std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        for (std::thread& thread : threads) thread.join();
    }

    void submit(ResolverJob job) {
        {
            const std::lock_guard lock(mutex);
            queue.push_back(std::move(job));
            if (idle == 0 && threads.size() < maxThreads) {
                threads.emplace_back([this] { work(); });
                return;
            }
        }
        wake.notify_one();
    }

    void work() {
        std::unique_lock lock(mutex);
        for (;;) {
            ++idle;
            wake.wait(lock, [this] { return stopping || !queue.empty(); });
            --idle;
            if (queue.empty()) return;
            ResolverJob job = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            if (resolverStillWaiting(*job.waiters, job.ticket)) {
                resolverComplete(*job.waiters, job.ticket, {}, lookup(job.host, job.port));
            }
            lock.lock();
        }
    }
};

std::shared_ptr<NameLookupPool> makeNameLookupPool(std::size_t threads, BlockingLookup lookup) {
    return std::make_shared<NameLookupPool>(threads, std::move(lookup));
}

asio::awaitable<LookupResult> lookUpHostIn(NameLookupPool& pool, std::string host,
                                           std::uint16_t port,
                                           std::chrono::steady_clock::time_point deadline) {
    const auto executor = co_await asio::this_coro::executor;
    if (deadline <= std::chrono::steady_clock::now()) co_return resolverTimedOut();

    std::shared_ptr<ResolverWaiters> waiters =
        asio::use_service<ResolverWaitersService>(asio::query(executor, asio::execution::context))
            .waiters();
    asio::steady_timer timer(executor, deadline);

    auto initiate = [&](auto handler) {
        asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
        asio::any_io_executor work = asio::prefer(asio::get_associated_executor(handler, executor),
                                                  asio::execution::outstanding_work_t::tracked);
        std::uint64_t ticket = 0;
        {
            const std::lock_guard lock(waiters->mutex);
            ticket = waiters->nextTicket++;
            waiters->pending.emplace(ticket,
                                     PendingLookup{.handler = LookupHandler(std::move(handler)),
                                                   .work = std::move(work),
                                                   .slot = slot});
        }
        if (slot.is_connected()) {
            slot.assign([waiters, ticket](asio::cancellation_type) {
                resolverComplete(*waiters, ticket, asio::error::operation_aborted, {});
            });
        }
        // The timer's handler holds no part of this frame: it may run after the frame is gone.
        timer.async_wait([waiters, ticket](error_code error) {
            if (!error) resolverComplete(*waiters, ticket, {}, resolverTimedOut());
        });
        pool.submit({.host = std::move(host), .port = port, .waiters = waiters, .ticket = ticket});
    };
    LookupResult result = co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                                        void(error_code, LookupResult)>(
        initiate, asio::use_awaitable);
    timer.cancel();
    co_return result;
}

}  // namespace qimo

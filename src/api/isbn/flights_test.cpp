/*
 * Exercises the sharing of lookups with a timer standing in for the network. FakeLookup waits,
 * then answers or throws, counting its starts and cancellations; spawnJoin launches one request as
 * a coroutine and records in an Outcome what it was told and how it ended. The tests but the last
 * drive one io_context from their own thread, so nothing moves until it is run and requests join
 * in the order they were spawned. The last runs two contexts on two threads. Coroutines refer to
 * the test's locals, which must stay in place while a context runs.
 */
#include "api/isbn/flights.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace qimo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A lookup that answers after a while, counting its starts and noticing its cancellation.
struct FakeLookup {
    // Atomic because, were sharing to fail in the two-thread test, lookups on both threads could
    // count at the same moment.
    std::atomic<int> started{0};
    std::atomic<int> cancelled{0};
    // The window for sharing: requests spawned together must all join before it closes. Tests that
    // step in midway run the context for 20 ms first, which leaves the timer pending.
    std::chrono::milliseconds delay{100ms};
    HttpResponse answer{200, "application/json", "{\"success\":true}\n"};
    bool throws = false;

    IsbnFlights::Lookup lookup() {
        // Holds only a pointer to the fake, whose answer is read after the wait, so the fake must
        // outlive the flight.
        return [this]() -> DeferredWork { return run(); };
    }

    DeferredWork run() {
        ++started;
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        try {
            co_await timer.async_wait(asio::use_awaitable);
        } catch (const boost::system::system_error&) {
            // The flight's stop signal reaches the timer's wait, which then throws. Rethrowing
            // ends the lookup with that error, as a real cancelled exchange would, so the flight
            // still finishes.
            ++cancelled;
            throw;
        }
        // Outside the try block, so a broken lookup is not counted as a cancelled one.
        if (throws) throw std::runtime_error("lookup broke");
        co_return answer;
    }
};

// One request joining: what it got and what it was told.
struct Outcome {
    // Stays empty when the join ends in an exception, so tests assert it before reading the
    // response.
    std::optional<HttpResponse> answer;
    std::exception_ptr error;
    std::optional<IsbnFlights::Joined> joined;
    // Tells a finished join from one still waiting: a null error alone fits both a success and a
    // request not yet answered.
    bool ended = false;
};

// Requests share a lookup unless given another key. With cancel, the test can make this one
// request leave by emitting on that signal.
void spawnJoin(asio::io_context& io, IsbnFlights& flights, FakeLookup& lookup,
               const std::string& id, Outcome& outcome, asio::cancellation_signal* cancel = nullptr,
               const std::string& key = "9787020002207") {
    // id and key are copied because the coroutine starts only when the context runs, after the
    // caller's temporary strings are gone.
    auto work = [&flights, &lookup, id, &outcome, key]() -> asio::awaitable<HttpResponse> {
        co_return co_await flights.join(
            key, id, lookup.lookup(),
            [&outcome](const IsbnFlights::Joined& joined) { outcome.joined = joined; });
    };
    auto done = [&outcome](std::exception_ptr error, HttpResponse response) {
        outcome.ended = true;
        outcome.error = error;
        if (!error) outcome.answer = std::move(response);
    };
    // The function-object form: co_spawn keeps the lambda (and its captures) alive as long as its
    // coroutine runs.
    if (cancel != nullptr) {
        // Emitting on the signal cancels the outer coroutine, which passes it on to the join it
        // awaits. Tests emit the terminal type, the one a spawned coroutine accepts by default.
        asio::co_spawn(io, std::move(work), asio::bind_cancellation_slot(cancel->slot(), done));
    } else {
        asio::co_spawn(io, std::move(work), done);
    }
}

// The error must be set, since rethrowing a null exception_ptr is undefined. An exception of any
// other kind counts as no cancellation.
bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

TEST(IsbnFlights, SimultaneousRequestsShareOneLookup) {
    asio::io_context io;
    IsbnFlights flights;
    FakeLookup lookup;
    Outcome first, second, third;
    spawnJoin(io, flights, lookup, "first", first);
    spawnJoin(io, flights, lookup, "second", second);
    spawnJoin(io, flights, lookup, "third", third);
    // Returns once no work is left, that is, after the lookup has ended and the three requests are
    // answered.
    io.run();
    EXPECT_EQ(lookup.started, 1);
    for (Outcome* o : {&first, &second, &third}) {
        ASSERT_TRUE(o->answer);
        EXPECT_EQ(o->answer->body, lookup.answer.body);
    }
    EXPECT_TRUE(first.joined->started);
    EXPECT_FALSE(second.joined->started);
    EXPECT_EQ(second.joined->startedBy, "first");
    EXPECT_EQ(third.joined->startedBy, "first");
    EXPECT_EQ(flights.inFlight(), 0u);

    // The next request after the answer starts a lookup of its own.
    Outcome later;
    spawnJoin(io, flights, lookup, "later", later);
    // The context stopped when it ran out of work; without the restart, the next run would return
    // at once and leave the new request unstarted.
    io.restart();
    io.run();
    EXPECT_EQ(lookup.started, 2);
    EXPECT_TRUE(later.joined->started);
}

// The request that started the lookup leaving must not take the others' answer with it.
TEST(IsbnFlights, TheFirstRequestLeavingLeavesTheLookupToTheOthers) {
    asio::io_context io;
    IsbnFlights flights;
    FakeLookup lookup;
    asio::cancellation_signal leaves;
    Outcome first, second;
    spawnJoin(io, flights, lookup, "first", first, &leaves);
    spawnJoin(io, flights, lookup, "second", second);
    // Long enough for both to join, short of the 100 ms the lookup takes. Work remains, so the
    // context is not stopped and can run on without a restart.
    io.run_for(20ms);
    ASSERT_EQ(lookup.started, 1);
    leaves.emit(asio::cancellation_type::terminal);
    io.run();
    ASSERT_TRUE(first.ended);
    EXPECT_TRUE(isCancellation(first.error));
    ASSERT_TRUE(second.answer);
    EXPECT_EQ(second.answer->body, lookup.answer.body);
    EXPECT_EQ(lookup.cancelled, 0);
}

TEST(IsbnFlights, TheLookupIsCancelledWhenEveryRequestHasLeft) {
    asio::io_context io;
    IsbnFlights flights;
    FakeLookup lookup;
    // Far longer than the test runs, so only a cancellation can end this lookup.
    lookup.delay = 30s;
    asio::cancellation_signal firstLeaves, secondLeaves;
    Outcome first, second;
    spawnJoin(io, flights, lookup, "first", first, &firstLeaves);
    spawnJoin(io, flights, lookup, "second", second, &secondLeaves);
    io.run_for(20ms);
    firstLeaves.emit(asio::cancellation_type::terminal);
    io.run_for(20ms);
    EXPECT_EQ(lookup.cancelled, 0) << "one request still waits";
    secondLeaves.emit(asio::cancellation_type::terminal);
    // An upper bound: it returns early once the cancelled lookup and the answers are through.
    io.run_for(100ms);
    EXPECT_EQ(lookup.cancelled, 1);
    EXPECT_TRUE(isCancellation(first.error));
    EXPECT_TRUE(isCancellation(second.error));
    EXPECT_EQ(flights.inFlight(), 0u);
}

// A failure is the answer of that lookup's requests only: the next request looks up again.
TEST(IsbnFlights, AFailureReachesItsOwnRequestsAndIsNotKept) {
    asio::io_context io;
    IsbnFlights flights;
    FakeLookup lookup;
    lookup.answer =
        HttpResponse{500, "application/json", "{\"error\":\"代理连接失败\",\"success\":false}\n"};
    Outcome first, second;
    spawnJoin(io, flights, lookup, "first", first);
    spawnJoin(io, flights, lookup, "second", second);
    io.run();
    ASSERT_TRUE(first.answer && second.answer);
    EXPECT_EQ(first.answer->status, 500);
    EXPECT_EQ(second.answer->body, lookup.answer.body);

    // The fake reads its answer when its timer fires, so the third request sees this one only
    // through a new lookup; a kept failure would give it 500.
    lookup.answer = HttpResponse{200, "application/json", "{\"success\":true}\n"};
    Outcome third;
    spawnJoin(io, flights, lookup, "third", third);
    io.restart();
    io.run();
    EXPECT_EQ(lookup.started, 2);
    ASSERT_TRUE(third.answer);
    EXPECT_EQ(third.answer->status, 200);
}

// Requests under other keys (another account, say) never share: one key's failure reaches its own
// requests only, while a request under the other key gets its own answer, shared with its twin.
TEST(IsbnFlights, RequestsUnderAnotherKeyNeverShareItsAnswer) {
    asio::io_context io;
    IsbnFlights flights;
    FakeLookup failing, working;
    failing.answer =
        HttpResponse{500, "application/json",
                     "{\"error\":\"所有可用的小象代理服务器都检测失败\",\"success\":false}\n"};
    // Twice the other lookup's delay, so b and its twin are answered while a still waits.
    failing.delay = 200ms;
    Outcome a, b, twinOfB;
    spawnJoin(io, flights, failing, "a", a, nullptr, "key-of-a");
    spawnJoin(io, flights, working, "b", b, nullptr, "key-of-b");
    spawnJoin(io, flights, working, "twin", twinOfB, nullptr, "key-of-b");
    io.run_for(20ms);
    // Three requests but two flights, as the twin joined b's.
    EXPECT_EQ(flights.inFlight(), 2u);
    io.run();
    EXPECT_EQ(failing.started, 1);
    EXPECT_EQ(working.started, 1);
    ASSERT_TRUE(a.answer && b.answer && twinOfB.answer);
    EXPECT_EQ(a.answer->status, 500);
    EXPECT_EQ(b.answer->status, 200);
    EXPECT_EQ(twinOfB.answer->body, working.answer.body);
    EXPECT_TRUE(a.joined->started);
    EXPECT_TRUE(b.joined->started);
    EXPECT_FALSE(twinOfB.joined->started);
    EXPECT_EQ(twinOfB.joined->startedBy, "b");
}

TEST(IsbnFlights, AnExceptionReachesEveryRequest) {
    asio::io_context io;
    IsbnFlights flights;
    FakeLookup lookup;
    lookup.throws = true;
    Outcome first, second;
    spawnJoin(io, flights, lookup, "first", first);
    spawnJoin(io, flights, lookup, "second", second);
    io.run();
    for (Outcome* o : {&first, &second}) {
        ASSERT_TRUE(o->ended);
        ASSERT_TRUE(o->error);
        EXPECT_THROW(std::rethrow_exception(o->error), std::runtime_error);
    }
    // An exception must clear the entry too, or a later request would join a finished flight and
    // never be answered.
    EXPECT_EQ(flights.inFlight(), 0u);
}

// Requests on two I/O threads share the lookup; each is answered on its own thread.
TEST(IsbnFlights, RequestsOnTwoThreadsShareOneLookup) {
    IsbnFlights flights;
    FakeLookup lookup;
    asio::io_context a, b;
    // The guards keep run from returning on each thread before the first request is spawned.
    auto guardA = asio::make_work_guard(a);
    auto guardB = asio::make_work_guard(b);
    std::thread threadA([&] { a.run(); });
    std::thread threadB([&] { b.run(); });
    std::atomic<int> onOwnThread{0};
    std::atomic<int> answered{0};
    auto joinOn = [&](asio::io_context& io, std::thread::id* thread, const char* id) {
        asio::co_spawn(
            io,
            [&flights, &lookup, thread, id, &onOwnThread]() -> asio::awaitable<void> {
                HttpResponse response = co_await flights.join("9787020002207", id, lookup.lookup());
                if (std::this_thread::get_id() == *thread && response.status == 200) ++onOwnThread;
            },
            [&answered](std::exception_ptr) { ++answered; });
    };
    // Set before any request is spawned, as the coroutines read them through pointers, and before
    // the threads are joined, after which get_id names no thread.
    std::thread::id idA = threadA.get_id(), idB = threadB.get_id();
    for (int i = 0; i < 5; ++i) {
        joinOn(a, &idA, "a");
        joinOn(b, &idB, "b");
    }
    // Polls for at most 2000 × 10 ms = 20 s and stops at the tenth answer.
    for (int i = 0; i < 2000 && answered < 10; ++i) std::this_thread::sleep_for(10ms);
    // Lets each run return when its work is done; otherwise the joins below would block for good.
    guardA.reset();
    guardB.reset();
    threadA.join();
    threadB.join();
    EXPECT_EQ(answered, 10);
    // The lookup ran on whichever context joined first, so the five answers for the other one had
    // to cross threads.
    EXPECT_EQ(onOwnThread, 10);
    EXPECT_EQ(lookup.started, 1);
}

}  // namespace
}  // namespace qimo

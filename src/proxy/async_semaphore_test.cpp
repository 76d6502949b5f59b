#include "proxy/async_semaphore.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <string>
#include <vector>

namespace qimo {
namespace {

namespace asio = boost::asio;

// Gives the other tasks on the io_context a turn.
asio::awaitable<void> yieldTurns(int turns) {
    for (int i = 0; i < turns; ++i) {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
}

struct Tally {
    std::size_t holding = 0;
    std::size_t peak = 0;
    std::vector<int> entered;  // task numbers in the order they got a slot
    std::size_t finished = 0;
};

asio::awaitable<void> holdASlot(AsyncSemaphore& slots, Tally& tally, int task, int turns) {
    co_await slots.acquire();
    tally.entered.push_back(task);
    tally.peak = std::max(tally.peak, ++tally.holding);
    co_await yieldTurns(turns);
    --tally.holding;
    slots.release();
    ++tally.finished;
}

struct LimitCase {
    std::size_t slots;
    int tasks;
};

class AsyncSemaphoreLimit : public ::testing::TestWithParam<LimitCase> {};

// Every task gets through, never more than the slots at once, and the slots fill completely.
TEST_P(AsyncSemaphoreLimit, HoldsAtMostItsSlots) {
    const LimitCase c = GetParam();
    asio::io_context io;
    AsyncSemaphore slots(io.get_executor(), c.slots);
    Tally tally;
    for (int task = 0; task < c.tasks; ++task) {
        asio::co_spawn(io, holdASlot(slots, tally, task, 3 + task % 4), asio::detached);
    }
    io.run();
    EXPECT_EQ(tally.finished, static_cast<std::size_t>(c.tasks));
    EXPECT_EQ(tally.peak, std::min<std::size_t>(c.slots, static_cast<std::size_t>(c.tasks)));
    EXPECT_EQ(slots.available(), c.slots);
    EXPECT_EQ(slots.waiting(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, AsyncSemaphoreLimit,
                         ::testing::Values(LimitCase{5, 12}, LimitCase{5, 50}, LimitCase{1, 4},
                                           LimitCase{5, 3}, LimitCase{2, 0}),
                         [](const ::testing::TestParamInfo<LimitCase>& info) {
                             return std::to_string(info.param.slots) + "Slots" +
                                    std::to_string(info.param.tasks) + "Tasks";
                         });

// Waiters get slots in the order they asked, and a freed slot goes to the longest waiter even
// when another task asks for one at that very moment.
TEST(AsyncSemaphoreOrder, FreedSlotGoesToLongestWaiter) {
    asio::io_context io;
    AsyncSemaphore slots(io.get_executor(), 1);
    std::vector<std::string> events;

    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await slots.acquire();
            events.push_back("first in");
            co_await yieldTurns(5);  // the waiters below queue up meanwhile
            EXPECT_EQ(slots.waiting(), 2u);
            slots.release();
            // Straight after the release the slot is already the waiter's: asking now waits.
            EXPECT_EQ(slots.available(), 0u);
            co_await slots.acquire();
            events.push_back("first again");
            slots.release();
        },
        asio::detached);
    for (const char* name : {"second", "third"}) {
        asio::co_spawn(
            io,
            [&slots, &events, name]() -> asio::awaitable<void> {
                co_await slots.acquire();
                events.push_back(std::string(name) + " in");
                co_await yieldTurns(1);
                slots.release();
            },
            asio::detached);
    }
    io.run();
    EXPECT_EQ(events,
              (std::vector<std::string>{"first in", "second in", "third in", "first again"}));
    EXPECT_EQ(slots.available(), 1u);
}

TEST(AsyncSemaphoreOrder, FreeSlotIsTakenWithoutWaiting) {
    asio::io_context io;
    AsyncSemaphore slots(io.get_executor(), 2);
    bool took = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await slots.acquire();
            co_await slots.acquire();
            took = true;
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(took);
    EXPECT_EQ(slots.available(), 0u);
    EXPECT_EQ(slots.waiting(), 0u);
}

// A waiter whose coroutine is cancelled leaves the queue: the slot it was waiting for goes to the
// next waiter, or back to the semaphore, instead of to nobody.
TEST(AsyncSemaphoreOrder, ACancelledWaiterLeavesAndLosesNoSlot) {
    asio::io_context io;
    AsyncSemaphore slots(io.get_executor(), 1);
    asio::cancellation_signal cancel;
    std::vector<std::string> events;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await slots.acquire();
            events.push_back("holder in");
            co_await yieldTurns(10);
            slots.release();
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await slots.acquire();
            events.push_back("cancelled in");
            slots.release();
        },
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error) {
            events.push_back(error ? "cancelled gave up" : "cancelled ended");
        }));
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await slots.acquire();
            events.push_back("patient in");
            slots.release();
        },
        asio::detached);
    for (int i = 0; i < 3; ++i) io.poll_one();
    ASSERT_EQ(slots.waiting(), 2u);
    cancel.emit(asio::cancellation_type::terminal);
    io.run();
    EXPECT_EQ(events, (std::vector<std::string>{"holder in", "cancelled gave up", "patient in"}));
    EXPECT_EQ(slots.available(), 1u);
    EXPECT_EQ(slots.waiting(), 0u);
}

}  // namespace
}  // namespace qimo

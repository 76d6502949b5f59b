/*
 * Drives the cap directly, with no sockets or threads: fill() opens connections, setRoom() plays
 * the part of the I/O threads, and the tests read back who is asked for room and whether accepting
 * pauses. Times are offsets from one captured now, so that edges such as the exact end of the
 * grace do not depend on how fast a test runs.
 */
#include "http/connection_cap.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace qimo {
namespace {

using namespace std::chrono_literals;
using Clock = ConnectionCap::Clock;

// The grace is fixed at 250 ms, which the ages in the cases below are chosen around.
ConnectionCap::Config config(std::size_t max, std::size_t workers,
                             DescriptorBudget* descriptors = nullptr) {
    return ConnectionCap::Config{max, 250ms, descriptors, workers};
}

void fill(ConnectionCap& cap, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) cap.opened();
}

// Which worker is asked for room, from what each holds.
TEST(ConnectionCap, RoomComesFromServedConnectionsFirstThenHeadsPastTheGrace) {
    const auto now = Clock::now();
    struct Worker {
        std::optional<Clock::time_point> served;
        std::optional<Clock::time_point> head;
    };
    struct Case {
        const char* name;
        Worker a, b;
        std::optional<std::size_t> holder;
    };
    const Case cases[] = {
        {"nothing anywhere", {}, {}, std::nullopt},
        {"the oldest served connection", {now - 1s, {}}, {now - 5s, {}}, 1},
        {"served before an older head", {{}, now - 60s}, {now - 10ms, {}}, 1},
        {"a head past the grace", {{}, now - 300ms}, {}, 0},
        {"the head that began first", {{}, now - 2s}, {{}, now - 3s}, 1},
        {"no head within the grace", {{}, now - 200ms}, {{}, now}, std::nullopt},
        {"exactly at the grace", {{}, now - 250ms}, {}, 0},
    };
    for (const Case& c : cases) {
        // Two open of two allowed: below the cap roomHolder would return none whatever the workers
        // hold.
        ConnectionCap cap(config(2, 2));
        fill(cap, 2);
        cap.setRoom(0, c.a.served, c.a.head);
        cap.setRoom(1, c.b.served, c.b.head);
        EXPECT_EQ(cap.roomHolder(now), c.holder) << c.name;
        // At the cap, with no descriptor budget given, paused is exactly the lack of a holder.
        EXPECT_EQ(cap.paused(now), !c.holder.has_value()) << c.name;
    }
}

TEST(ConnectionCap, BelowTheCapNothingIsClosedAndNothingPauses) {
    const auto now = Clock::now();
    ConnectionCap cap(config(3, 1));
    // Both kinds of candidate are old enough to be chosen, so only the free place under the cap
    // keeps roomHolder from naming this worker.
    cap.setRoom(0, now - 10s, now - 10s);
    fill(cap, 2);
    EXPECT_FALSE(cap.full());
    EXPECT_FALSE(cap.roomHolder(now)) << "no room is needed below the cap";
    EXPECT_FALSE(cap.paused(now));
    cap.opened();
    EXPECT_TRUE(cap.full());
    EXPECT_EQ(cap.roomHolder(now), 0u);
    cap.closed();
    EXPECT_FALSE(cap.full());
    EXPECT_EQ(cap.open(), 2u);
}

// Connections count in the process's descriptors; when upstream work has taken the rest,
// accepting waits, and closing a connection would only feed that work, so none is closed.
TEST(ConnectionCap, ConnectionsShareTheDescriptorBudget) {
    const auto now = Clock::now();
    DescriptorBudget descriptors(10);
    ConnectionCap cap(config(4, 1, &descriptors));
    fill(cap, 2);
    EXPECT_EQ(descriptors.inUse(), 2u);
    // 2 connections and 8 taken here use up all 10, while only 2 of the 4 allowed connections are
    // open.
    ASSERT_TRUE(descriptors.tryTake(8));  // upstream work holds the rest
    EXPECT_TRUE(cap.full()) << "below the cap, but no descriptor is free";
    // A served connection that would make room at the cap must not be offered here.
    cap.setRoom(0, now - 10s, std::nullopt);
    EXPECT_FALSE(cap.roomHolder(now));
    EXPECT_TRUE(cap.paused(now));
    descriptors.give(8);
    EXPECT_FALSE(cap.full());
    // Each close gives its descriptor back, so the budget must end at zero.
    cap.closed();
    cap.closed();
    EXPECT_EQ(descriptors.inUse(), 0u);
}

TEST(ConnectionCap, TheRecheckIntervalFollowsTheGraceWithinBounds) {
    // A quarter of the grace, held between 10 and 100 ms: 250 ms gives 62.5 ms, 1 ms is raised to
    // 10 ms and 10 s is cut to 100 ms.
    for (auto [grace, interval] :
         {std::pair{250ms, 62500us}, std::pair{1ms, 10000us}, std::pair{10000ms, 100000us}}) {
        ConnectionCap cap(ConnectionCap::Config{1, grace, nullptr, 1});
        EXPECT_EQ(cap.recheckInterval(), interval) << grace.count();
    }
}

#ifndef NDEBUG
// Built only where assert is active, as the check behind it is an assert.
TEST(ConnectionCapDeathTest, ASecondCloseOfOneConnectionIsCaught) {
    ConnectionCap cap(config(1, 1));
    cap.opened();
    cap.closed();
    EXPECT_DEATH(cap.closed(), "counted closed twice");
}
#endif

}  // namespace
}  // namespace qimo

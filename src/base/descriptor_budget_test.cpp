/*
 * Exercises the budget's waiting line, first on one thread, where callbacks run inside give(),
 * withdraw() or setCapacity() and results can be checked right after the call, then with eight
 * threads contending. A null ticket means the descriptors were taken at once. With a ticket,
 * withdraw() tells whether the caller holds them and so owes a give().
 */
#include "base/descriptor_budget.hpp"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qimo {
namespace {

TEST(DescriptorBudget, WaitersAreServedInTheOrderTheyAsked) {
    DescriptorBudget budget(4);
    ASSERT_FALSE(budget.takeOrWait(3, [] {})) << "taken at once";
    std::vector<int> granted;
    // Three of four are in use, so 3 + 4 does not fit and this ask heads the line.
    auto big = budget.takeOrWait(4, [&] { granted.push_back(1); });
    auto small = budget.takeOrWait(1, [&] { granted.push_back(2); });
    ASSERT_TRUE(big);
    ASSERT_TRUE(small);
    EXPECT_EQ(budget.waiting(), 2u);
    // One free, but the first in line needs four: the small ask does not pass it.
    EXPECT_FALSE(budget.tryTake(1));
    EXPECT_EQ(budget.available(), 0u);
    // In use falls to 0 and the first waiter takes all 4; the second stays, since 4 + 1 exceeds
    // the capacity.
    budget.give(3);
    EXPECT_EQ(granted, (std::vector<int>{1}));
    EXPECT_TRUE(budget.withdraw(big)) << "granted: the waiter holds them";
    budget.give(4);
    EXPECT_EQ(granted, (std::vector<int>{1, 2}));
    EXPECT_TRUE(budget.withdraw(small));
    budget.give(1);
    EXPECT_EQ(budget.inUse(), 0u);
}

TEST(DescriptorBudget, AWaiterThatLeavesHoldsNothingAndUnblocksTheLine) {
    DescriptorBudget budget(2);
    budget.take(2);
    int calls = 0;
    auto first = budget.takeOrWait(2, [&] { ++calls; });
    auto second = budget.takeOrWait(1, [&] { ++calls; });
    // One of two stays in use: 1 + 2 is too many for the first, and the second may not pass it.
    budget.give(1);
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(budget.withdraw(first)) << "left without them";
    EXPECT_EQ(calls, 1) << "the next in line fits now";
    EXPECT_TRUE(budget.withdraw(second));
    EXPECT_EQ(budget.inUse(), 2u);
}

TEST(DescriptorBudget, ForcedTakesCountPastTheCapacity) {
    DescriptorBudget budget(1);
    budget.take(3);
    EXPECT_EQ(budget.inUse(), 3u);
    EXPECT_EQ(budget.available(), 0u);
    bool granted = false;
    auto ticket = budget.takeOrWait(1, [&] { granted = true; });
    // Leaves 1 in use, which still fills a capacity of 1.
    budget.give(2);
    EXPECT_FALSE(granted);
    budget.setCapacity(2);
    EXPECT_TRUE(granted) << "a larger capacity serves the line";
    EXPECT_TRUE(budget.withdraw(ticket));
}

// Threads taking, waiting and giving back at random: nothing is lost or granted twice.
TEST(DescriptorBudget, ManyThreadsLeaveTheBudgetWhole) {
    DescriptorBudget budget(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&budget, t] {
            for (int i = 0; i < 2000; ++i) {
                // Asks run from 1 to 3, below the capacity of 8, so each can be met once enough
                // comes back.
                const std::size_t count = 1 + static_cast<std::size_t>((t + i) % 3);
                // The grant may still be running on the giving thread when withdraw() returns:
                // the flag is the callback's own.
                auto granted = std::make_shared<std::atomic<bool>>(false);
                auto ticket = budget.takeOrWait(count, [granted] { *granted = true; });
                // Leaves early at times, racing the grant: only a true result means there is
                // something to give back.
                if (ticket && (i % 5 == 0)) {
                    if (budget.withdraw(ticket)) budget.give(count);
                    continue;
                }
                while (ticket && !*granted) std::this_thread::yield();
                if (ticket) {
                    // The flag is set by the callback, which runs after the grant is recorded, so
                    // this must be true.
                    EXPECT_TRUE(budget.withdraw(ticket));
                }
                // Reached with the descriptors held, whether taken at once or after a wait.
                budget.give(count);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(budget.inUse(), 0u);
    EXPECT_EQ(budget.waiting(), 0u);
}

#ifndef NDEBUG
// The check is an assert, which NDEBUG removes, hence the guard around this test.
TEST(DescriptorBudgetDeathTest, GivingBackMoreThanIsInUseIsCaught) {
    DescriptorBudget budget(4);
    budget.take(1);
    EXPECT_DEATH(budget.give(2), "beyond those in use");
}
#endif

}  // namespace
}  // namespace qimo

#include "proxy/random_source.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qimo {
namespace {

TEST(ShuffleServers, SmallListsComeBackAsEqualCopies) {
    for (const std::vector<std::string>& list :
         {std::vector<std::string>{}, std::vector<std::string>{"only"}}) {
        EXPECT_EQ(shuffleServers(list), list);
    }
}

TEST(ShuffleServers, ReturnsPermutationAndLeavesInputAlone) {
    const std::vector<std::string> servers{"a", "b", "c", "d"};
    const std::vector<std::string> original = servers;
    for (int i = 0; i < 100; ++i) {
        const std::vector<std::string> shuffled = shuffleServers(servers);
        EXPECT_TRUE(std::is_permutation(shuffled.begin(), shuffled.end(), servers.begin(),
                                        servers.end()));
        ASSERT_EQ(servers, original);
    }
}

// Every order of four elements must come up about equally often. A draw from the wrong range
// (only 0..i-1, or 0..n-1 at each step) either never produces some orders or favours some
// by a quarter or more, far outside these bounds (about five standard deviations).
TEST(ShuffleServers, EveryOrderAboutEquallyLikely) {
    const std::vector<std::string> servers{"a", "b", "c", "d"};
    constexpr int kOrders = 24;
    constexpr int kRounds = 1000 * kOrders;
    std::map<std::vector<std::string>, int> seen;
    for (int i = 0; i < kRounds; ++i) {
        ++seen[shuffleServers(servers)];
    }
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kOrders));
    for (const auto& [order, count] : seen) {
        EXPECT_GT(count, 850) << order[0] << order[1] << order[2] << order[3];
        EXPECT_LT(count, 1150) << order[0] << order[1] << order[2] << order[3];
    }
}

TEST(RandomElement, ManyThreadsDrawingAtOnceEachGetAnElement) {
    const std::vector<std::string> slice{"x", "y", "z"};
    constexpr int kThreads = 8;
    constexpr int kDraws = 500;
    std::vector<std::vector<std::string>> drawn(kThreads);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&slice, &out = drawn[t]] {
                for (int i = 0; i < kDraws; ++i) {
                    out.push_back(randomElement(slice));
                }
            });
        }
    }
    std::map<std::string, int> counts;
    for (const auto& out : drawn) {
        ASSERT_EQ(out.size(), static_cast<std::size_t>(kDraws));
        for (const std::string& element : out) {
            ++counts[element];
        }
    }
    // Only elements of the list, and each of them drawn at some point.
    EXPECT_EQ(counts.size(), slice.size());
    for (const std::string& element : slice) {
        EXPECT_GT(counts[element], 0) << element;
    }
}

// Draws come from globalRand alone: seeding it fixes them.
TEST(RandomElement, DrawsFollowGlobalRandSeed) {
    const std::vector<std::string> slice{"a", "b", "c", "d", "e", "f", "g", "h"};
    const auto drawSeries = [&slice] {
        {
            std::lock_guard lock(randMutex);
            globalRand.seed(20240601);
        }
        std::vector<std::string> series;
        for (int i = 0; i < 16; ++i) {
            series.push_back(randomElement(slice));
        }
        return series;
    };
    EXPECT_EQ(drawSeries(), drawSeries());
    seedGlobalRand();
}

}  // namespace
}  // namespace qimo

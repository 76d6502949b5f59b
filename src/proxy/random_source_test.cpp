#include "proxy/random_source.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace qimo {
namespace {

TEST(ShuffleServers, SmallListsComeBackAsEqualCopies) {
    RandomSource random;
    for (const std::vector<std::string>& list :
         {std::vector<std::string>{}, std::vector<std::string>{"only"}}) {
        EXPECT_EQ(random.shuffleServers(list), list);
    }
}

TEST(ShuffleServers, ReturnsPermutationAndLeavesInputAlone) {
    RandomSource random;
    const std::vector<std::string> servers{"a", "b", "c", "d"};
    const std::vector<std::string> original = servers;
    for (int i = 0; i < 100; ++i) {
        const std::vector<std::string> shuffled = random.shuffleServers(servers);
        EXPECT_TRUE(
            std::is_permutation(shuffled.begin(), shuffled.end(), servers.begin(), servers.end()));
        ASSERT_EQ(servers, original);
    }
}

// Every order of four elements must come up about equally often. A draw from the wrong range
// (only 0..i-1, or 0..n-1 at each step) either never produces some orders or favours some
// by a quarter or more, far outside these bounds (about five standard deviations).
TEST(ShuffleServers, EveryOrderAboutEquallyLikely) {
    RandomSource random;
    const std::vector<std::string> servers{"a", "b", "c", "d"};
    constexpr int kOrders = 24;
    constexpr int kRounds = 1000 * kOrders;
    std::map<std::vector<std::string>, int> seen;
    for (int i = 0; i < kRounds; ++i) {
        ++seen[random.shuffleServers(servers)];
    }
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kOrders));
    for (const auto& [order, count] : seen) {
        EXPECT_GT(count, 850) << order[0] << order[1] << order[2] << order[3];
        EXPECT_LT(count, 1150) << order[0] << order[1] << order[2] << order[3];
    }
}

TEST(RandomElement, ManyThreadsDrawingAtOnceEachGetAnElement) {
    RandomSource random;
    const std::vector<std::string> slice{"x", "y", "z"};
    constexpr int kThreads = 8;
    constexpr int kDraws = 500;
    std::vector<std::vector<std::string>> drawn(kThreads);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&slice, &random, &out = drawn[t]] {
                for (int i = 0; i < kDraws; ++i) {
                    out.push_back(random.randomElement(slice));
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

// Draws come from the source's own generator alone: one seed gives one series of draws and
// orders, whatever else is drawn elsewhere meanwhile.
TEST(RandomElement, DrawsFollowTheSeed) {
    const std::vector<std::string> slice{"a", "b", "c", "d", "e", "f", "g", "h"};
    const auto drawSeries = [&slice](std::uint64_t seed) {
        RandomSource random(seed);
        RandomSource elsewhere;
        std::vector<std::string> series;
        for (int i = 0; i < 16; ++i) {
            series.push_back(random.randomElement(slice));
            elsewhere.randomElement(slice);
            for (const std::string& element : random.shuffleServers(slice)) {
                series.push_back(element);
            }
        }
        return series;
    };
    EXPECT_EQ(drawSeries(20240601), drawSeries(20240601));
    EXPECT_NE(drawSeries(20240601), drawSeries(20240602));
}

}  // namespace
}  // namespace qimo

/*
 * Checks the ISBN cache on times made by hand and passed to keep and find, so expiry, eviction
 * order and replacement are tested without sleeping. Each test builds its own cache, which keeps
 * the cases apart. It starts from a t0 of its own and adds seconds to it where time must pass.
 */
#include "service/isbn_cache.hpp"

#include <gtest/gtest.h>

namespace qimo {
namespace {

using namespace std::chrono_literals;

HttpResponse book(const std::string& name) {
    return HttpResponse{200, "application/json",
                        R"({"data":{"book_name":")" + name +
                            R"("},"success":true})"
                            "\n"};
}

TEST(IsbnCache, GivesTheKeptAnswerByteForByteUntilItExpires) {
    IsbnCache cache(10);
    const auto t0 = IsbnCache::Clock::time_point{} + 1h;
    cache.keep("9787020002207", book("呐喊"), 60s, t0);
    auto hit = cache.find("9787020002207", t0 + 59s);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->status, 200);
    EXPECT_EQ(hit->contentType, "application/json");
    EXPECT_EQ(hit->body, book("呐喊").body);
    // Keyed by the text as sent: another spelling of the same number is another key.
    EXPECT_FALSE(cache.find("978-7-02-000220-7", t0));
    // A ttl of 60s ends at t0 + 60s itself: 59s was a hit above, 60s is a miss. This miss also
    // removes the entry, which the size check below depends on.
    EXPECT_FALSE(cache.find("9787020002207", t0 + 60s)) << "expired";
    EXPECT_EQ(cache.size(), 0u) << "an expired answer goes when found";
}

TEST(IsbnCache, TheLeastRecentlyUsedGoesFirstWhenFull) {
    IsbnCache cache(2);
    const auto t0 = IsbnCache::Clock::time_point{} + 1h;
    cache.keep("a", book("A"), 60s, t0);
    cache.keep("b", book("B"), 60s, t0);
    ASSERT_TRUE(cache.find("a", t0));  // "a" is now the most recently used
    // The cache holds two, so keeping "c" pushes one out. The find above moved "a" ahead, which
    // leaves "b" last although it was kept later.
    cache.keep("c", book("C"), 60s, t0);
    EXPECT_TRUE(cache.find("a", t0));
    EXPECT_FALSE(cache.find("b", t0));
    EXPECT_TRUE(cache.find("c", t0));
    EXPECT_EQ(cache.size(), 2u);
}

TEST(IsbnCache, KeepingAgainReplacesTheAnswerAndItsTime) {
    IsbnCache cache(2);
    const auto t0 = IsbnCache::Clock::time_point{} + 1h;
    cache.keep("a",
               HttpResponse{500, "application/json",
                            "{\"error\":\"查询失败，没有数据！\",\"success\":false}\n"},
               5s, t0);
    // The first answer would end at t0 + 5s and this one ends at t0 + 61s, so a hit at t0 + 30s
    // shows that the expiry was replaced along with the body.
    cache.keep("a", book("A"), 60s, t0 + 1s);
    auto hit = cache.find("a", t0 + 30s);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->body, book("A").body);
    EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace qimo

#include "api/isbn/cache.hpp"

#include <gtest/gtest.h>

namespace qimo {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kRoomy = std::size_t{1} << 20;  // a byte limit no test here reaches

HttpResponse book(const std::string& name) {
    return HttpResponse{200, "application/json",
                        R"({"data":{"book_name":")" + name +
                            R"("},"success":true})"
                            "\n"};
}

TEST(IsbnCache, GivesTheKeptAnswerByteForByteUntilItExpires) {
    IsbnCache cache(10, kRoomy);
    const auto t0 = IsbnCache::Clock::time_point{} + 1h;
    cache.keep("9787020002207", book("呐喊"), 60s, t0);
    auto hit = cache.find("9787020002207", t0 + 59s);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->status, 200);
    EXPECT_EQ(hit->contentType, "application/json");
    EXPECT_EQ(hit->body, book("呐喊").body);
    // Keyed by the text as sent: another spelling of the same number is another key.
    EXPECT_FALSE(cache.find("978-7-02-000220-7", t0));
    EXPECT_FALSE(cache.find("9787020002207", t0 + 60s)) << "expired";
    EXPECT_EQ(cache.size(), 0u) << "an expired answer goes when found";
}

TEST(IsbnCache, TheLeastRecentlyUsedGoesFirstWhenFull) {
    IsbnCache cache(2, kRoomy);
    const auto t0 = IsbnCache::Clock::time_point{} + 1h;
    cache.keep("7020002201", book("A"), 60s, t0);
    cache.keep("7020002202", book("B"), 60s, t0);
    ASSERT_TRUE(cache.find("7020002201", t0));  // now the most recently used
    cache.keep("7020002203", book("C"), 60s, t0);
    EXPECT_TRUE(cache.find("7020002201", t0));
    EXPECT_FALSE(cache.find("7020002202", t0));
    EXPECT_TRUE(cache.find("7020002203", t0));
    EXPECT_EQ(cache.size(), 2u);
}

TEST(IsbnCache, KeepingAgainReplacesTheAnswerAndItsTime) {
    IsbnCache cache(2, kRoomy);
    const auto t0 = IsbnCache::Clock::time_point{} + 1h;
    cache.keep("7020002201",
               HttpResponse{500, "application/json",
                            "{\"error\":\"查询失败，没有数据！\",\"success\":false}\n"},
               5s, t0);
    cache.keep("7020002201", book("A"), 60s, t0 + 1s);
    auto hit = cache.find("7020002201", t0 + 30s);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->body, book("A").body);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.usage().bytes, IsbnCache::entryBytes("7020002201", book("A").body));
}

// The bytes bound holds as the entries bound does: the least recently used go until the new
// answer fits, and an answer larger than the whole limit is not kept at all.
TEST(IsbnCache, TheLeastRecentlyUsedGoUntilTheBytesFit) {
    const HttpResponse small = book("A");
    const std::size_t one = IsbnCache::entryBytes("7020002201", small.body);
    IsbnCache cache(100, 3 * one);
    const auto t0 = IsbnCache::Clock::time_point{} + 1h;
    for (const char* isbn : {"7020002201", "7020002202", "7020002203"})
        cache.keep(isbn, small, 60s, t0);
    EXPECT_EQ(cache.usage().bytes, 3 * one);
    ASSERT_TRUE(cache.find("7020002201", t0));  // the least recently used is now ...02

    // Two entries' worth: ...02 and ...03 go, ...01 stays.
    const HttpResponse large =
        book(std::string(2 * one - IsbnCache::entryBytes("7020002204", book("").body), 'L'));
    ASSERT_EQ(IsbnCache::entryBytes("7020002204", large.body), 2 * one);
    cache.keep("7020002204", large, 60s, t0);
    EXPECT_TRUE(cache.find("7020002201", t0));
    EXPECT_FALSE(cache.find("7020002202", t0));
    EXPECT_FALSE(cache.find("7020002203", t0));
    EXPECT_TRUE(cache.find("7020002204", t0));
    EXPECT_EQ(cache.usage().entries, 2u);
    EXPECT_EQ(cache.usage().bytes, 3 * one);

    // Larger than the limit: not kept, and the earlier answer for that ISBN goes (it is older);
    // nothing else is pushed out for it.
    cache.keep("7020002204", book(std::string(3 * one, 'H')), 60s, t0);
    EXPECT_FALSE(cache.find("7020002204", t0));
    EXPECT_TRUE(cache.find("7020002201", t0));
    EXPECT_EQ(cache.usage().bytes, one);

    // Expired answers give their bytes back when they go.
    EXPECT_FALSE(cache.find("7020002201", t0 + 60s));
    EXPECT_EQ(cache.usage().entries, 0u);
    EXPECT_EQ(cache.usage().bytes, 0u);
}

TEST(IsbnCache, KeepsOnlyIsbnShapedKeys) {
    struct Case {
        const char* isbn;
        bool kept;
    };
    const Case cases[] = {
        {"9787020002207", true},       {"7020002207", true},          {"702000220X", true},
        {"702000220x", true},          {"978-7-02-000220-7", true},  // 17 characters, the most kept
        {"978 7 02 000220 7", true},   {"7-02-000220-X", true},       {"", false},
        {"978702000220", false},    // 12 digits
        {"97870200022071", false},  // 14
        {"978702000220X", false},   // X only ends an ISBN-10
        {"70200022X0", false},      // X only at the end
        {"-7020002207", false},     // separators only between digits
        {"7020002207-", false},        {"702--0002207", false},       {"702- 0002207", false},
        {"978-7-02-000220-7 ", false}, {"ISBN 9787020002207", false}, {"9787020002207&x=1", false},
        {"９７８7020002207", false},  // full-width digits
        {"7020002207\n", false},
    };
    IsbnCache cache(100, kRoomy);
    const auto t0 = IsbnCache::Clock::time_point{} + 1h;
    for (const Case& c : cases) {
        EXPECT_EQ(isCacheableIsbn(c.isbn), c.kept) << c.isbn;
        cache.keep(c.isbn, book("A"), 60s, t0);
        EXPECT_EQ(cache.find(c.isbn, t0).has_value(), c.kept) << c.isbn;
    }
    // A key of any length is simply not kept.
    const std::string junk(40'000, '7');
    cache.keep(junk, book("A"), 60s, t0);
    EXPECT_FALSE(cache.find(junk, t0));
    EXPECT_EQ(cache.size(), 7u);
}

}  // namespace
}  // namespace qimo

/*
 * Runs OutGetImageByIsbns against scripted local servers and checks the book record, the error,
 * the log lines and the requests it sends. A test scripts answers for the library path and the
 * product path, calls lookup() or starts the coroutine itself, then compares the Result with what
 * the server, the proxy and the log capture recorded. The fixture holds the state these steps
 * share: the server, the recorded draws and atOnce, which settings() turns into the search mode,
 * so atOnce has to be set before a lookup starts. Parameterised suites cross their cases with both
 * modes, since the reported outcome must not depend on whether the searches overlap. Later tests
 * hold or delay answers to control which search ends first, and cancel lookups midway.
 */
#include "upstream/isbn_lookup.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "base/json.hpp"
#include "base/text_form.hpp"
#include "fakes/fakes.hpp"
#include "support/eventually.hpp"
#include "support/run_sync.hpp"
#include "support/run_until.hpp"

namespace qimo {
namespace {

constexpr const char* kLibraryPath = "/pc-gw/search-web/client/pc/bookLib/keyword/list";
constexpr const char* kProductPath = "/pc-gw/search-web/client/pc/product/keyword/list";
// Expected in the Cookie header of both searches, and searched for in the captured log, where it
// must not appear.
constexpr const char* kToken = "tok-5f3a9c";
constexpr const char* kIsbn = "9787020002207";
constexpr const char* kItemSite = "items.example.test:8443";
// The error text expected when no listing could be taken; it is paired with the outcome
// nothingFound.
constexpr const char* kNoData = "查询失败，没有数据！";

// ---- answer builders -------------------------------------------------------------------------

Json libraryHit(std::string name, std::vector<std::string> showInfo) {
    // The values are chosen to be told apart from a listing's: "isbn-lib" must lose to the
    // listing's "isbn-N", and mid 42 must not show up in the result, whose Mid stays 0.
    return Json{{"bookName", std::move(name)},
                {"mid", 42},
                {"imgUrlEntity", {{"bigImgUrl", "https://img.test/big-lib.jpg"}}},
                {"isbn", "isbn-lib"},
                {"bookShowInfo", std::move(showInfo)}};
}

// Position gives the meaning: author, publisher, publication date, binding, price. Five entries
// are enough to avoid the length warning.
const std::vector<std::string> kFullShowInfo = {"曹雪芹", "人民文学出版社", "1996-12", "平装",
                                                "59.70"};

// The total is passed apart from the list, so a case can make them disagree, such as 12 hits
// announced with 4 listed, or a hit listed under a total of 0. errType is text while status is a
// number, and the type check on status is tested separately.
std::string answer(std::int64_t total, Json list, std::string errType = "0",
                   std::string message = "ok") {
    return Json{{"status", 0},
                {"errType", std::move(errType)},
                {"message", std::move(message)},
                {"systemTime", 1700000000000},
                {"data", {{"itemResponse", {{"total", total}, {"list", std::move(list)}}}}}}
        .dump();
}

std::string libraryAnswer(Json hit = libraryHit("红楼梦", kFullShowInfo)) {
    return answer(1, Json::array({std::move(hit)}));
}

// Listing i: "small-i", "big-i" (or no big picture), "isbn-i", "title-i".
Json listing(int i, bool bigPicture, Json tplRecords = Json::array()) {
    // An absent big picture is an empty string under a key that is still present, which is what
    // makes the lookup skip the listing. The small picture and the ISBN carry the index, so a
    // result shows which listing it came from.
    return Json{{"itemId", 1000 + i},
                {"title", "title-" + std::to_string(i)},
                {"imgUrl", "small-" + std::to_string(i)},
                {"imgBigUrl", bigPicture ? "big-" + std::to_string(i) : ""},
                {"isbn", "isbn-" + std::to_string(i)},
                {"shopId", 7},
                {"tplRecords", std::move(tplRecords)}};
}

// One flag makes one listing, and the flags' count need not match the total: productAnswer(25, ten
// flags) is one page out of 25 hits.
std::string productAnswer(std::int64_t total, const std::vector<bool>& bigPictures) {
    Json list = Json::array();
    for (std::size_t i = 0; i < bigPictures.size(); ++i) {
        list.push_back(listing(static_cast<int>(i), bigPictures[i]));
    }
    return answer(total, std::move(list));
}

// Leaves the status code at the default of ScriptedResponse, so callers who need a failure code
// use status() or missing() instead.
fakes::ScriptedResponse ok(std::string body) {
    fakes::ScriptedResponse r;
    r.body = std::move(body);
    r.headers = {{"Content-Type", "application/json;charset=UTF-8"}};
    return r;
}

// The log lines this lookup writes (other modules may log too, e.g. about the trust store).
std::vector<std::string> lookupLines(const fakes::LogCapture& capture) {
    std::vector<std::string> out;
    for (const std::string& line : capture.lines()) {
        // Lines are recognised by level and opening words alone. A new kind of line written by the
        // lookup needs its prefix added here, or the tests that expect an exact list of lines will
        // not see it.
        if (line.starts_with("[DEBUG] 索引") || line.starts_with("[WARN] BookShowInfo") ||
            line.starts_with("[ERROR] 请求错误详情")) {
            out.push_back(line);
        }
    }
    return out;
}

// The index can be negative: after a miss at index 0 the lookup still tries -1 and -2, and logs
// them with this text.
std::string outOfRange(int index) {
    return "[DEBUG] 索引 " + std::to_string(index) + " 超出范围，跳过";
}
std::string noPicture(int index) {
    return "[DEBUG] 索引 " + std::to_string(index) + " 的图片URL为空，跳过";
}

// ---- fixture ---------------------------------------------------------------------------------

// Every lookup test runs both ways the two searches can be made: at once, and in turn.
class IsbnLookupBase : public ::testing::Test {
  protected:
    // Runs before the first fixture object of a suite is built, and so before its server member
    // exists.
    static void SetUpTestSuite() { fakes::testCa(); }

    // Built afresh on each call, because the server's port is known only at run time and atOnce is
    // set by the constructors of derived fixtures.
    MarketplaceSettings settings() const {
        MarketplaceSettings s = defaultMarketplaceSettings();
        s.searchHost = server.hostPort();
        s.itemSiteHost = kItemSite;  // only ever a Referer: nothing connects there
        s.isbnSearches = atOnce ? IsbnSearches::parallel : IsbnSearches::sequential;
        return s;
    }

    // Draws the largest allowed index unless told otherwise, recording every range asked for.
    ListingDraw recordingDraw(std::function<std::int64_t(std::int64_t)> pick = {}) {
        // The returned draw keeps a pointer to the fixture and appends to its draws member, so it
        // must not be used after the test has ended. An empty pick answers the upper bound, which
        // makes the choice of listing predictable.
        return [this, pick](std::int64_t maxInclusive) {
            draws.push_back(maxInclusive);
            return pick ? pick(maxInclusive) : maxInclusive;
        };
    }

    // Blocks until the coroutine has finished, so the recorded requests, draws and log lines can
    // be read right after it. With a single listing the recording draw answers 0, so that listing
    // is the one taken.
    Result<BookInfo> lookup(const std::string& proxy = "", std::string isbn = kIsbn) {
        return testing::runSync(
            OutGetImageByIsbns({kToken, isbn, proxy}, {settings(), recordingDraw()}));
    }

    // Read by settings() and by tests whose expectations differ between the modes. Derived
    // fixtures overwrite it in their constructors, before the test body runs.
    bool atOnce = true;
    fakes::FakeHttpServer server;
    // The upper bounds passed to the draw, in call order. An index found to lie outside the list
    // leaves no entry, as the draw is not called for it.
    std::vector<std::int64_t> draws;
};

const auto kBothWays = ::testing::Values(true, false);

std::string wayName(bool atOnce) { return atOnce ? "AtOnce" : "InTurn"; }

class IsbnLookup : public IsbnLookupBase, public ::testing::WithParamInterface<bool> {
  protected:
    // The parameter can be read here because GoogleTest sets it before it constructs the fixture.
    IsbnLookup() { atOnce = GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Searches, IsbnLookup, kBothWays,
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return wayName(info.param);
                         });

// A table of cases, each run both ways.
template <typename Case>
class CasesBothWays : public IsbnLookupBase,
                      public ::testing::WithParamInterface<std::tuple<Case, bool>> {
  protected:
    // The explicit this-> is needed because GetParam comes from a base class that depends on the
    // template argument, where plain name lookup would not find it.
    CasesBothWays() { atOnce = std::get<1>(this->GetParam()); }
    const Case& testCase() const { return std::get<0>(this->GetParam()); }
};

template <typename Case>
std::string caseName(const ::testing::TestParamInfo<std::tuple<Case, bool>>& info) {
    // GoogleTest accepts only letters, digits and underscores in a parameter name and wants them
    // unique, so the name member of a Case has to follow the same rules. An example is
    // "Total0_InTurn".
    return std::string(std::get<0>(info.param).name) + "_" + wayName(std::get<1>(info.param));
}

// ---- the listing draw ------------------------------------------------------------------------

struct DrawCase {
    const char* name;
    // The hit count announced by the answer. It may be larger than the number of listings or
    // negative.
    std::int64_t total;
    std::vector<bool> bigPictures;             // one per listing
    std::optional<std::int64_t> fixedDraw;     // the draw's answer (capped at the range); else max
    std::vector<std::int64_t> expectedRanges;  // the maxInclusive of each draw
    std::vector<std::string> expectedLines;
    int taken;  // listing taken, or -1 for no data
};

// GoogleTest finds this by argument-dependent lookup and prints the name in failure output, where
// it would otherwise dump the bytes of the struct.
void PrintTo(const DrawCase& c, std::ostream* os) { *os << c.name; }

using ListingDrawCases = CasesBothWays<DrawCase>;

TEST_P(ListingDrawCases, DrawsWithinShrinkingRangesAndLogsEachMiss) {
    const DrawCase& c = testCase();
    server.on(kLibraryPath, ok(libraryAnswer()));
    server.on(kProductPath, ok(productAnswer(c.total, c.bigPictures)));
    // Has to exist before the lookup starts, or the lines about skipped listings would be missed.
    fakes::LogCapture capture;

    // Capping keeps a fixed answer legal while the ranges shrink: a fixed 1 against a bound of 0
    // gives 0. The reference to c stays valid because the test parameter outlives the lookup.
    auto pick = [&c](std::int64_t max) { return c.fixedDraw ? std::min(*c.fixedDraw, max) : max; };
    auto result = testing::runSync(
        OutGetImageByIsbns({kToken, kIsbn, ""}, {settings(), recordingDraw(pick)}));

    // Ranges and log lines are compared in full and in order, so an extra draw, a missing one or a
    // changed bound fails the case even if the right listing is taken in the end.
    EXPECT_EQ(draws, c.expectedRanges);
    EXPECT_EQ(lookupLines(capture), c.expectedLines);
    if (c.taken < 0) {
        // These are assertions that stop the test, because reading the error of a successful
        // result, or the value of a failed one below, would not be valid.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, kNoData);
        EXPECT_EQ(result.error().outcome, IsbnLookupOutcome::nothingFound);
        return;
    }
    ASSERT_TRUE(result.has_value()) << result.error().message;
    const std::string n = std::to_string(c.taken);
    EXPECT_EQ(result->BookPicS, "small-" + n);
    EXPECT_EQ(result->ISBN, "isbn-" + n);   // the listing's ISBN replaces the library's
    EXPECT_EQ(result->BookName, "红楼梦");  // the library's name is kept
    EXPECT_EQ(result->BookPic, "https://img.test/big-lib.jpg");
}

// The first bound is the smaller of total and 10, minus one, and it drops by one per try for at
// most three tries. With total 25 and ten listings the bounds are 9, 8, 7; indexes 9 and 8 have no
// big picture, so 7 is taken. With total 12 and four listings the bounds 9, 8, 7 lie past the
// list, so they are logged without a draw and there is no data. A total of zero or less, or an
// empty list, ends the search without any try or log line.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListingDrawCases,
    ::testing::Combine(
        ::testing::Values(DrawCase{"Total3Listings3",
                                   3,
                                   {true, false, false},
                                   std::nullopt,
                                   {2, 1, 0},
                                   {noPicture(2), noPicture(1)},
                                   0},
                          DrawCase{"Total25Listings10",
                                   25,
                                   {true, true, true, true, true, true, true, true, false, false},
                                   std::nullopt,
                                   {9, 8, 7},
                                   {noPicture(9), noPicture(8)},
                                   7},
                          DrawCase{"Total12Listings4",
                                   12,
                                   {true, true, true, true},
                                   std::nullopt,
                                   {},
                                   {outOfRange(9), outOfRange(8), outOfRange(7)},
                                   -1},
                          DrawCase{"Total1NoBigPicture",
                                   1,
                                   {false},
                                   std::nullopt,
                                   {0},
                                   {noPicture(0), outOfRange(-1), outOfRange(-2)},
                                   -1},
                          DrawCase{"Total10StartsAtLastOfPage",
                                   10,
                                   std::vector<bool>(10, true),
                                   std::nullopt,
                                   {9},
                                   {},
                                   9},
                          DrawCase{"Total11StartsAtLastOfPage",
                                   11,
                                   std::vector<bool>(10, true),
                                   std::nullopt,
                                   {9},
                                   {},
                                   9},
                          DrawCase{
                              "DrawnIndexIsTheOneTaken", 3, {false, true, false}, 1, {2}, {}, 1},
                          DrawCase{"DrawnIndexWithoutPictureIsLogged",
                                   3,
                                   {false, true, true},
                                   0,
                                   {2, 1, 0},
                                   {noPicture(0), noPicture(0), noPicture(0)},
                                   -1},
                          DrawCase{"Total0", 0, {true, true}, std::nullopt, {}, {}, -1},
                          DrawCase{"NegativeTotal", -1, {true}, std::nullopt, {}, {}, -1},
                          DrawCase{"EmptyList", 5, {}, std::nullopt, {}, {}, -1}),
        kBothWays),
    caseName<DrawCase>);

TEST_P(IsbnLookup, ListingWithBigPictureButNoSmallOneIsTaken) {
    server.on(kLibraryPath, ok(libraryAnswer()));
    Json item = listing(0, true);
    // The big picture alone decides whether a listing can be taken. The small one, which is what
    // the result carries, may be empty, and is then passed on as it is.
    item["imgUrl"] = "";
    server.on(kProductPath, ok(answer(1, Json::array({item}))));
    auto result = lookup();
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->BookPicS, "");
    EXPECT_EQ(result->ISBN, "isbn-0");
}

TEST(IsbnLookupDefaultDraw, StaysInRangeAndReachesEveryValueFromManyThreads) {
    // A bound of 0 leaves one possible value; it is the smallest range the lookup can ask for.
    EXPECT_EQ(defaultListingDraw(0), 0);
    std::atomic<bool> outOfRange{false};
    // One set per thread, so the inserts need no lock. The flag is the only thing the threads
    // share, and it is atomic.
    std::vector<std::set<std::int64_t>> seen(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // The bound is inclusive, so 3 means four possible values. With 2000 draws per
                // thread, a fair draw has a vanishingly small chance of leaving one of them out.
                std::int64_t v = defaultListingDraw(3);
                if (v < 0 || v > 3) outOfRange = true;
                seen[t].insert(v);
            }
        });
    }
    // Joining before the checks makes the threads' writes to the sets visible here and keeps the
    // captured locals alive while they run.
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(outOfRange);
    for (const auto& s : seen) EXPECT_EQ(s, (std::set<std::int64_t>{0, 1, 2, 3}));
}

// ---- what the library search fills -----------------------------------------------------------

TEST_P(IsbnLookup, FullLibraryHitFillsBibliographicData) {
    server.on(kLibraryPath, ok(libraryAnswer()));
    server.on(kProductPath, ok(productAnswer(1, {true})));
    fakes::LogCapture capture;
    auto result = lookup();
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->BookName, "红楼梦");
    EXPECT_EQ(result->Author, "曹雪芹");
    EXPECT_EQ(result->Publisher, "人民文学出版社");
    // A date without a day counts as the first of the month at midnight, UTC+8: 849369600 is
    // 1996-11-30 16:00 UTC.
    EXPECT_EQ(result->PublicationTime, 849369600);  // 1996-12-01 in China time
    EXPECT_EQ(result->BindingLayout, "平装");
    EXPECT_EQ(result->FixPrice, "59.70");
    EXPECT_EQ(result->BookPic, "https://img.test/big-lib.jpg");
    EXPECT_EQ(result->BookPicS, "small-0");
    EXPECT_EQ(result->Mid, 0);  // not part of the record this lookup fills
    // Five entries and a listing taken at the first try leave nothing to report.
    EXPECT_TRUE(lookupLines(capture).empty());
}

// The entries are read by position as far as they go: three give author, publisher and date, while
// binding and price stay empty. The shortfall is a warning and the lookup still succeeds.
TEST_P(IsbnLookup, ShortBookShowInfoFillsWhatIsThereAndWarns) {
    server.on(kLibraryPath,
              ok(libraryAnswer(libraryHit("红楼梦", {"曹雪芹", "人民文学出版社", "1996-12"}))));
    server.on(kProductPath, ok(productAnswer(1, {true})));
    fakes::LogCapture capture;
    auto result = lookup();
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->Author, "曹雪芹");
    EXPECT_EQ(result->Publisher, "人民文学出版社");
    EXPECT_EQ(result->PublicationTime, 849369600);
    EXPECT_EQ(result->BindingLayout, "");
    EXPECT_EQ(result->FixPrice, "");
    EXPECT_EQ(lookupLines(capture),
              std::vector<std::string>{
                  "[WARN] BookShowInfo 长度不足 (仅 3 项): [曹雪芹 人民文学出版社 1996-12]"});
}

TEST_P(IsbnLookup, EmptyBookShowInfoWarnsWithEmptyList) {
    server.on(kLibraryPath, ok(libraryAnswer(libraryHit("红楼梦", {}))));
    server.on(kProductPath, ok(productAnswer(1, {true})));
    fakes::LogCapture capture;
    // The empty list must not turn into a failure; the case differs from the short one in that the
    // warning prints empty brackets.
    ASSERT_TRUE(lookup().has_value());
    EXPECT_EQ(lookupLines(capture),
              std::vector<std::string>{"[WARN] BookShowInfo 长度不足 (仅 0 项): []"});
}

// Without a name from the library, the chosen listing supplies it and its template records
// supply author, publisher, date and binding, each only where a record exists.
struct FillCase {
    // Becomes part of the test name, so it has to be unique and free of spaces and punctuation.
    const char* name;
    std::string library;  // the library answer
    // Read by position: author, publisher, date, binding. Records after the fourth have no effect.
    Json tplRecords;
    BookInfo expected;  // BookName, Author, Publisher, PublicationTime, BindingLayout, BookPic
};

void PrintTo(const FillCase& c, std::ostream* os) { *os << c.name; }

using ListingFill = CasesBothWays<FillCase>;

TEST_P(ListingFill, FillsFromListingWhenLibraryGaveNoName) {
    const FillCase& c = testCase();
    server.on(kLibraryPath, ok(c.library));
    // One listing with a big picture and a total of 1 removes the choice, so differences between
    // cases come from the library answer and the records alone.
    server.on(kProductPath, ok(answer(1, Json::array({listing(0, true, c.tplRecords)}))));
    auto result = lookup();
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->BookName, c.expected.BookName);
    EXPECT_EQ(result->Author, c.expected.Author);
    EXPECT_EQ(result->Publisher, c.expected.Publisher);
    EXPECT_EQ(result->PublicationTime, c.expected.PublicationTime);
    EXPECT_EQ(result->BindingLayout, c.expected.BindingLayout);
    // The price comes from the library or not at all. A fifth template record, in the place where
    // the price stands in bookShowInfo, is not taken for it.
    EXPECT_EQ(result->FixPrice, c.expected.FixPrice);
    EXPECT_EQ(result->BookPic, c.expected.BookPic);
    EXPECT_EQ(result->BookPicS, "small-0");
    // The ISBN comes from the listing in each of these cases, even when the library hit brought
    // its own.
    EXPECT_EQ(result->ISBN, "isbn-0");
}

// All records get the same key, so nothing but their order can tell the fields apart.
Json records(std::vector<std::string> values) {
    Json out = Json::array();
    for (auto& v : values) out.push_back({{"key", "k"}, {"value", std::move(v)}});
    return out;
}

// Sets the seven fields that differ between cases. BookPicS and ISBN are left out because the test
// expects fixed values for them.
BookInfo fill(std::string name, std::string author, std::string publisher, std::int64_t time,
              std::string binding, std::string fixPrice, std::string bookPic) {
    BookInfo b;
    b.BookName = std::move(name);
    b.Author = std::move(author);
    b.Publisher = std::move(publisher);
    b.PublicationTime = time;
    b.BindingLayout = std::move(binding);
    b.FixPrice = std::move(fixPrice);
    b.BookPic = std::move(bookPic);
    return b;
}

// The library's hit counts only if the total is positive and the list is not empty, so a hit under
// total 0 is ignored. In LibraryHitWithoutName the two records replace the library's author and
// publisher, while date, binding, price and picture stay, as no record covers them. In
// LibraryHitWithName four records change nothing, since the name is already there. The date
// "2019/5/8" becomes 1557244800, which is midnight of that day in UTC+8.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListingFill,
    ::testing::Combine(
        ::testing::Values(
            FillCase{"NoLibraryHits", answer(0, Json::array()),
                     records({"作者甲", "出版社乙", "2019/5/8", "精装", "ignored"}),
                     fill("title-0", "作者甲", "出版社乙", 1557244800, "精装", "", "")},
            FillCase{"LibraryTotalButEmptyList", answer(3, Json::array()), records({"作者甲"}),
                     fill("title-0", "作者甲", "", 0, "", "", "")},
            FillCase{"LibraryListButZeroTotal",
                     answer(0, Json::array({libraryHit("红楼梦", kFullShowInfo)})), records({}),
                     fill("title-0", "", "", 0, "", "", "")},
            FillCase{"LibraryHitWithoutName", libraryAnswer(libraryHit("", kFullShowInfo)),
                     records({"作者甲", "出版社乙"}),
                     fill("title-0", "作者甲", "出版社乙", 849369600, "平装", "59.70",
                          "https://img.test/big-lib.jpg")},
            FillCase{"LibraryHitWithName", libraryAnswer(),
                     records({"作者甲", "出版社乙", "2019", "精装"}),
                     fill("红楼梦", "曹雪芹", "人民文学出版社", 849369600, "平装", "59.70",
                          "https://img.test/big-lib.jpg")}),
        kBothWays),
    caseName<FillCase>);

// ---- failures of either stage ----------------------------------------------------------------

struct StageFailure {
    const char* name;
    fakes::ScriptedResponse library;
    std::optional<fakes::ScriptedResponse> product;  // unscripted: 404
    std::string expected;
    // How many listing requests the sequential mode makes: 0 when the library search already
    // failed, 1 when the failure is the listing's own. The parallel mode cannot promise an exact
    // number.
    std::size_t productRequests;
};

void PrintTo(const StageFailure& c, std::ostream* os) { *os << c.name; }

using StageFailures = CasesBothWays<StageFailure>;

TEST_P(StageFailures, EndTheLookupWithTheirMessage) {
    const StageFailure& c = testCase();
    server.on(kLibraryPath, c.library);
    // Leaving the path unscripted is itself a case: the server then answers 404, and the lookup
    // has to report that.
    if (c.product) server.on(kProductPath, *c.product);
    auto result = lookup();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.expected);
    if (atOnce) {
        // Started with the library search; it may have reached the marketplace before it was
        // stopped.
        EXPECT_LE(server.requests(kProductPath).size(), 1u);
    } else {
        // Exact here because a failed library search must end the lookup before the second request
        // is made.
        EXPECT_EQ(server.requests(kProductPath).size(), c.productRequests);
    }
}

fakes::ScriptedResponse status(int code, std::string reason = "") {
    fakes::ScriptedResponse r;
    r.status = code;
    r.reason = std::move(reason);
    // The body is a full, valid hit on purpose. A lookup that ignored the status code would
    // succeed, so the expected HTTP error can come only from the code.
    r.body = libraryAnswer();
    return r;
}

// Valid JSON in which nothing but the type of status is wrong, so the failure comes from decoding
// into typed fields and not from parsing.
const std::string kStatusAsText =
    R"({"status": "0", "errType": "0", "data": {"itemResponse": {"total": 1, "list": []}}})";

// Each failure appears once for the library and once for the listing with the same wording, so the
// message does not tell the stages apart; the request count does. A status without a reason of its
// own is reported with the standard phrase, as in "500 Internal Server Error", while "Busy Now" is
// passed through.
INSTANTIATE_TEST_SUITE_P(
    Cases, StageFailures,
    ::testing::Combine(
        ::testing::Values(
            StageFailure{"LibraryErrType102", ok(answer(1, Json::array(), "102", "登录已过期")),
                         ok(productAnswer(1, {true})), "错误信息: 登录已过期，状态码: 102", 0},
            StageFailure{"ProductErrType102", ok(libraryAnswer()),
                         ok(answer(1, Json::array({listing(0, true)}), "102", "请求过于频繁")),
                         "错误信息: 请求过于频繁，状态码: 102", 1},
            StageFailure{
                "LibraryStatusAsText", ok(kStatusAsText), ok(productAnswer(1, {true})),
                "解析JSON失败: json: cannot unmarshal string into field status of type int64", 0},
            StageFailure{
                "ProductStatusAsText", ok(libraryAnswer()), ok(kStatusAsText),
                "解析JSON失败: json: cannot unmarshal string into field status of type int64", 1},
            StageFailure{"LibraryHttp500", status(500), ok(productAnswer(1, {true})),
                         "HTTP错误: 500 Internal Server Error", 0},
            StageFailure{"LibraryOwnReason", status(503, "Busy Now"), ok(productAnswer(1, {true})),
                         "HTTP错误: 503 Busy Now", 0},
            StageFailure{"ProductMissing", ok(libraryAnswer()), std::nullopt,
                         "HTTP错误: 404 Not Found", 1}),
        kBothWays),
    caseName<StageFailure>);

TEST_P(IsbnLookup, InvalidJsonIsWrappedWithTheReadersMessage) {
    // The listing path has no script, so in parallel mode that search fails too. The library's
    // error must still be the one reported.
    server.on(kLibraryPath, ok("<html>busy</html>"));
    auto result = lookup();
    ASSERT_FALSE(result.has_value());
    // The expected text is taken from the parser itself, so a change in its wording does not break
    // this test; what is checked is the prefix and the wrapping.
    auto reader = parseJson("<html>busy</html>");
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(result.error().message, "解析JSON失败: " + reader.error().message);
    // Checked before the pointer is followed below.
    ASSERT_NE(result.error().cause, nullptr);  // %w keeps the decoder's error
    EXPECT_EQ(result.error().cause->message, reader.error().message);
}

// Only an errType of exactly "102" stops a lookup here. The body's status may be 500 or -1, "101"
// passes, and " 102" with a leading space is not trimmed into a match. The listing answer also
// shows that a missing message is accepted.
TEST_P(IsbnLookup, OtherErrTypesAndStatusesDoNotStopTheLookup) {
    server.on(
        kLibraryPath,
        ok(Json{{"status", 500},
                {"errType", "101"},
                {"message", "x"},
                {"data",
                 {{"itemResponse",
                   {{"total", 1}, {"list", Json::array({libraryHit("红楼梦", kFullShowInfo)})}}}}}}
               .dump()));
    server.on(
        kProductPath,
        ok(Json{
            {"status", -1},
            {"errType", " 102"},
            {"data", {{"itemResponse", {{"total", 1}, {"list", Json::array({listing(0, true)})}}}}}}
               .dump()));
    auto result = lookup();
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->BookName, "红楼梦");
}

// ---- transport failures ----------------------------------------------------------------------

TEST_P(IsbnLookup, UnreachableProxyIsAProxyFailureWithDetailsOnlyInTheLog) {
    server.on(kLibraryPath, ok(libraryAnswer()));
    // A port with no listener, so the connection to the proxy itself fails and no request can
    // reach the server.
    const std::string proxy = "http://127.0.0.1:" + std::to_string(fakes::closedPort());
    fakes::LogCapture capture;
    auto result = lookup(proxy);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "代理连接失败");
    // Shows that the lookup does not fall back to a direct connection when the proxy is down.
    EXPECT_TRUE(server.requests().empty());

    auto lines = lookupLines(capture);
    // One line even in parallel mode, where two searches try the same dead proxy: the failure is
    // logged once per lookup.
    ASSERT_EQ(lines.size(), 1u);
    // Both errors of the exchange are listed; each names the failed proxy connect.
    const std::string& line = lines[0];
    EXPECT_TRUE(line.starts_with("[ERROR] 请求错误详情: [")) << line;
    std::size_t markers = 0;
    // Counts the occurrences by restarting the search one character after the last match, until
    // find reports npos.
    for (std::size_t at = line.find("proxyconnect tcp"); at != std::string::npos;
         at = line.find("proxyconnect tcp", at + 1)) {
        ++markers;
    }
    EXPECT_EQ(markers, 2u) << line;
    // Goes through the whole capture and not just the filtered lines, since the token must not
    // leak through another module's logging either.
    for (const auto& l : capture.lines()) EXPECT_EQ(l.find(kToken), std::string::npos) << l;
}

TEST_P(IsbnLookup, ProxyRefusingTheTunnelIsAProxyFailure) {
    server.on(kLibraryPath, ok(libraryAnswer()));
    fakes::FakeProxy::Options options;
    // The proxy accepts the connection and then refuses CONNECT with 407, so this failure comes
    // one step later than an unreachable proxy and must still be classed the same way.
    options.mode = fakes::FakeProxy::Mode::Refuse407;
    fakes::FakeProxy proxy(options);
    fakes::LogCapture capture;
    auto result = lookup(proxy.url());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "代理连接失败");
    auto lines = lookupLines(capture);
    ASSERT_EQ(lines.size(), 1u);
    // The reason for the refusal belongs in the log; the message returned to the caller stays the
    // short, general one.
    EXPECT_NE(lines[0].find("Proxy Authentication Required"), std::string::npos) << lines[0];
}

TEST_P(IsbnLookup, OtherTransportFailureCarriesTheErrors) {
    // A certificate nobody trusts: a failure that is not the proxy's.
    fakes::FakeHttpServer::Options options;
    options.certificate = fakes::FakeHttpServer::Options::Certificate::untrusted;
    fakes::FakeHttpServer untrusted(options);
    untrusted.on(kLibraryPath, ok(libraryAnswer()));
    MarketplaceSettings s = settings();
    // Only the search host is redirected to the second server. lookup() always takes the fixture's
    // settings, so the coroutine is started directly here.
    s.searchHost = untrusted.hostPort();
    fakes::LogCapture capture;
    auto result = testing::runSync(OutGetImageByIsbns({kToken, kIsbn, ""}, {s, recordingDraw()}));
    ASSERT_FALSE(result.has_value());
    const std::string& message = result.error().message;
    EXPECT_EQ(result.error().outcome, IsbnLookupOutcome::exchangeFailed);
    // The wording that separates a general transport failure from a proxy failure; here the error
    // list is part of the message.
    ASSERT_TRUE(message.starts_with("查询请求失败: [")) << message;
    EXPECT_TRUE(message.ends_with("]")) << message;
    // The log line must carry the same bracketed error list as the message. Cutting off the prefix
    // by its byte length leaves that list, for instance "[a b]" out of "查询请求失败: [a b]".
    EXPECT_EQ(lookupLines(capture),
              std::vector<std::string>{"[ERROR] 请求错误详情: " +
                                       message.substr(std::string("查询请求失败: ").size())});
}

TEST_P(IsbnLookup, ProductTransportFailureIsNotClassifiedNorLogged) {
    fakes::FakeProxy proxy;
    if (atOnce) {
        // Both tunnels open together, so the listing's answer breaks off instead.
        fakes::ScriptedResponse broken = ok(productAnswer(1, {true}));
        // The headers arrive and the body ends early, which makes this a transport failure and not
        // an HTTP status or a JSON error.
        broken.fault = fakes::ScriptedResponse::Fault::CloseMidBody;
        server.on(kLibraryPath, ok(libraryAnswer()));
        server.on(kProductPath, broken);
    } else {
        // The proxy starts closing connections once the library search has been answered.
        server.on(kLibraryPath, [&proxy](const fakes::RecordedRequest&) {
            // The mode changes before the library's answer is sent, so the listing search, which
            // opens its own connection afterwards, is certain to meet the closing proxy.
            proxy.setMode(fakes::FakeProxy::Mode::Close);
            return ok(libraryAnswer());
        });
        server.on(kProductPath, ok(productAnswer(1, {true})));
    }
    fakes::LogCapture capture;
    auto result = lookup(proxy.url());
    ASSERT_FALSE(result.has_value());
    // A different prefix from the library stage, "请求失败" in place of "查询请求失败", and no proxy
    // classification even when the proxy caused it.
    EXPECT_TRUE(result.error().message.starts_with("请求失败: [")) << result.error().message;
    EXPECT_TRUE(lookupLines(capture).empty());
    EXPECT_EQ(server.requests(kLibraryPath).size(), 1u);
    // In parallel mode the request arrives and its answer breaks off. In sequential mode the
    // tunnel is never established, so the server sees nothing.
    EXPECT_EQ(server.requests(kProductPath).size(), atOnce ? 1u : 0u);
}

// ---- what each search sends ------------------------------------------------------------------

const std::string kProductQuery =
    "actionPath=quality%2CsortType&dataType=0&keyword=9787020002207&page=1&quaSelect=2"
    "&quality=85~&size=10&sortType=7&userArea=13003000000";

// Checks what the two searches have in common. The cookie's value differs between them, so here
// only its count is checked and the callers compare the value.
void expectBrowserHeaders(const fakes::RecordedRequest& r) {
    EXPECT_EQ(r.header("User-Agent"),
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/91.0.4472.124 Safari/537.36");
    EXPECT_EQ(r.header("Accept"), "application/json, text/plain, */*");
    EXPECT_EQ(r.header("Accept-Language"), "zh-CN,zh;q=0.9,en;q=0.8");
    // The Referer names the item site, not the search host that receives the request.
    EXPECT_EQ(r.header("Referer"), std::string("https://") + kItemSite + "/");
    EXPECT_EQ(r.headerCount("Cookie"), 1u);
    EXPECT_EQ(r.method, "GET");
}

// Direct and through a proxy.
struct Route {
    const char* name;
    bool viaProxy;
};

using SentRequests = CasesBothWays<Route>;

TEST_P(SentRequests, EachSearchSendsItsQueryCookieAndHeaders) {
    const bool viaProxy = testCase().viaProxy;
    server.on(kLibraryPath, ok(libraryAnswer()));
    server.on(kProductPath, ok(productAnswer(1, {true})));
    // Started for the direct route as well, so that a count of zero tunnels proves the proxy was
    // not used.
    fakes::FakeProxy proxy;
    auto result = lookup(viaProxy ? proxy.url() : "");
    ASSERT_TRUE(result.has_value()) << result.error().message;

    auto library = server.requests(kLibraryPath);
    ASSERT_EQ(library.size(), 1u);
    // The library search sends the keyword alone; paging and sorting parameters belong to the
    // listing search.
    EXPECT_EQ(library[0].query, "keyword=9787020002207");
    EXPECT_EQ(library[0].header("Cookie"), std::string("PHPSESSID=") + kToken);
    expectBrowserHeaders(library[0]);

    auto product = server.requests(kProductPath);
    ASSERT_EQ(product.size(), 1u);
    EXPECT_EQ(product[0].query, kProductQuery);
    EXPECT_EQ(product[0].header("Cookie"), kToken);  // the bare value on this endpoint
    expectBrowserHeaders(product[0]);

    std::size_t tunnels = 0;
    for (const auto& r : proxy.requests()) {
        if (r.method == "CONNECT") {
            // The tunnel leads to the search host. The item site occurs only in headers and is
            // never connected to.
            EXPECT_EQ(r.target, server.hostPort());
            ++tunnels;
        }
    }
    EXPECT_EQ(tunnels, viaProxy ? 2u : 0u);  // one fresh connection per search
}

INSTANTIATE_TEST_SUITE_P(Routes, SentRequests,
                         ::testing::Combine(::testing::Values(Route{"Direct", false},
                                                              Route{"ThroughProxy", true}),
                                            kBothWays),
                         caseName<Route>);

TEST_P(IsbnLookup, IsbnIsSentAsOneQueryValue) {
    server.on(kLibraryPath, ok(libraryAnswer()));
    server.on(kProductPath, ok(productAnswer(1, {true})));
    // Contains characters with a meaning in a query. Encoded, the space becomes +, & becomes %26,
    // = becomes %3D and # becomes %23; unencoded, "size=1" would become a parameter of its own and
    // the rest would be cut off as a fragment.
    ASSERT_TRUE(lookup("", "97 8&size=1#x").has_value());

    auto library = server.requests(kLibraryPath);
    ASSERT_EQ(library.size(), 1u);
    EXPECT_EQ(library[0].query, "keyword=97+8%26size%3D1%23x");
    auto product = server.requests(kProductPath);
    ASSERT_EQ(product.size(), 1u);
    EXPECT_EQ(product[0].query,
              "actionPath=quality%2CsortType&dataType=0&keyword=97+8%26size%3D1%23x&page=1"
              "&quaSelect=2&quality=85~&size=10&sortType=7&userArea=13003000000");
}

TEST_P(IsbnLookup, DebugLineOnStandardOutputIsOneEscapedLine) {
    server.on(kLibraryPath, ok(libraryAnswer()));
    server.on(kProductPath, ok(productAnswer(1, {true})));
    ::testing::internal::CaptureStdout();
    // The line break in the ISBN would split the debug line in two if it were printed raw.
    auto result = lookup("", "9787\n020");
    // Ends the capture before the first assertion, so a failing ASSERT cannot leave standard
    // output redirected for later tests.
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result.has_value()) << result.error().message;
    // The expected line has two spaces after the colon and shows the break as a backslash and an
    // n. It appears once per lookup, not once per search.
    EXPECT_EQ(out, "[DEBUG] 使用的ISBN:  9787\\n020\n");
}

// ---- the two searches at once ----------------------------------------------------------------

class SearchesAtOnce : public IsbnLookupBase {};

class SearchesInTurn : public IsbnLookupBase {
  protected:
    SearchesInTurn() { atOnce = false; }  // namespace
};  // namespace qimo

// Responders that wait on the test: each records its arrival and holds its answer until the
// test lets go (or 20 s pass, so a broken lookup fails the test instead of hanging it). Copies
// share one state, which lives as long as the last responder holding it, since a responder may
// still be on a server thread when the test ends.
class Gate {
  public:
    // Const, like the other methods, because lambdas hold their copy of the gate as a const
    // member; what changes is the shared state behind the pointer.
    void arrive() const {
        std::lock_guard lock(state_->mutex);
        ++state_->arrived;
        state_->changed.notify_all();
    }
    // Wakes nobody, since no wait depends on this count; tests read it to prove that a responder
    // was still held.
    void leave() const {
        std::lock_guard lock(state_->mutex);
        ++state_->left;
    }
    int arrived() const {
        std::lock_guard lock(state_->mutex);
        return state_->arrived;
    }
    int left() const {
        std::lock_guard lock(state_->mutex);
        return state_->left;
    }
    // Whether count arrivals were seen within the wait.
    bool waitForArrivals(int count) const {
        std::unique_lock lock(state_->mutex);
        // Opening the gate also ends this wait, so a responder is not stuck at the end of a test.
        // The count is checked again on return, so being woken by open() or by the timeout does
        // not pass for an arrival.
        state_->changed.wait_for(lock, std::chrono::seconds(20),
                                 [&] { return state_->arrived >= count || state_->open; });
        return state_->arrived >= count;
    }
    void waitUntilOpen() const {
        std::unique_lock lock(state_->mutex);
        // The result of the wait is dropped: after 20 s the responder goes on as if the gate had
        // been opened, and the test's own checks reveal the problem.
        state_->changed.wait_for(lock, std::chrono::seconds(20), [&] { return state_->open; });
    }
    void open() const {
        std::lock_guard lock(state_->mutex);
        state_->open = true;
        state_->changed.notify_all();
    }

  private:
    struct State {
        // Guards the two counts and the flag; they are read and changed only while it is held.
        std::mutex mutex;
        std::condition_variable changed;
        int arrived = 0;
        int left = 0;
        bool open = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Lets every held responder go when the test ends, however it ends.
struct OpenOnExit {
    // A copy that shares its state with the test's gate, so opening this one opens that one. The
    // destructor also runs when a failed ASSERT leaves the test early.
    Gate gate;
    ~OpenOnExit() { gate.open(); }
};

TEST_F(SearchesAtOnce, BothSearchesReachTheMarketplaceBeforeEitherIsAnswered) {
    const Gate gate;
    const OpenOnExit release{gate};
    // Shared and atomic because two responders may count at the same moment on server threads, and
    // their copies may outlive the test body.
    auto sawBoth = std::make_shared<std::atomic<int>>(0);
    auto meet = [gate, sawBoth](std::string body) {
        return [gate, sawBoth, body](const fakes::RecordedRequest&) {
            gate.arrive();
            // Counts only if the second search arrived while this one was still unanswered.
            // Searches made in turn could not reach 2: the first would wait alone until the time
            // ran out.
            if (gate.waitForArrivals(2)) ++*sawBoth;
            return ok(body);
        };
    };
    server.on(kLibraryPath, meet(libraryAnswer()));
    server.on(kProductPath, meet(productAnswer(1, {true})));
    fakes::FakeProxy proxy;
    auto result = lookup(proxy.url());
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(*sawBoth, 2) << "each search was answered only once both had arrived";
    EXPECT_EQ(result->BookName, "红楼梦");
    EXPECT_EQ(result->BookPicS, "small-0");
    // Two connections open at the same time show that the searches do not share or queue for a
    // tunnel.
    EXPECT_EQ(proxy.connectionsPeak(), 2u);
}

TEST_F(SearchesInTurn, TheListingSearchStartsOnceTheLibraryHasAnswered) {
    server.on(kLibraryPath, ok(libraryAnswer()));
    server.on(kProductPath, ok(productAnswer(1, {true})));
    fakes::FakeProxy proxy;
    auto result = lookup(proxy.url());
    ASSERT_TRUE(result.has_value()) << result.error().message;
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The order of the recorded requests shows that the library came first; the peak of one
    // connection below shows that its tunnel was closed before the second was opened.
    EXPECT_EQ(requests[0].path, kLibraryPath);
    EXPECT_EQ(requests[1].path, kProductPath);
    EXPECT_EQ(proxy.connectionsTotal(), 2u);
    EXPECT_EQ(proxy.connectionsPeak(), 1u);
}

TEST_F(SearchesAtOnce, LibraryFailureStopsTheListingSearchAndClosesItsConnection) {
    const Gate listing;
    const OpenOnExit release{listing};
    server.on(kProductPath, [listing](const fakes::RecordedRequest&) {
        listing.arrive();
        listing.waitUntilOpen();
        // Reached only after the gate opens, so a count of 0 later on means the answer was still
        // being withheld.
        listing.leave();
        return ok(productAnswer(1, {true}));
    });
    // The library fails once the listing search is certainly under way.
    server.on(kLibraryPath, [listing](const fakes::RecordedRequest&) {
        // Without this wait the 500 might come back before the listing request had arrived, and
        // there would be nothing under way to stop.
        listing.waitForArrivals(1);
        return status(500);
    });
    fakes::FakeProxy proxy;
    auto result = lookup(proxy.url());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "HTTP错误: 500 Internal Server Error");
    EXPECT_EQ(listing.arrived(), 1);
    // The lookup has returned while the listing's responder is still waiting, so the search was
    // abandoned and not waited for.
    EXPECT_EQ(listing.left(), 0) << "the lookup waited for the listing's answer";
    // Both tunnels are gone while the listing's answer is still held back.
    EXPECT_TRUE(testing::eventually([&] { return proxy.connectionsCurrent() == 0; }));
    EXPECT_EQ(proxy.connectionsTotal(), 2u);
    // Checked again after the wait for the tunnels, to make sure they closed because of the lookup
    // and not because the listing had been answered meanwhile.
    EXPECT_EQ(listing.left(), 0);
}

// The library's failure is reported whatever the listing search did, and whichever ended first;
// the listing's failure only when the library succeeded.
struct Precedence {
    // States which failure ended first and, where it matters, how; the order is produced by
    // later() and holds for the parallel mode.
    const char* name;
    fakes::ScriptedResponse library;
    fakes::ScriptedResponse product;
    std::string expected;
};

void PrintTo(const Precedence& c, std::ostream* os) { *os << c.name; }

using FailurePrecedence = CasesBothWays<Precedence>;

TEST_P(FailurePrecedence, DecidesTheReportedFailure) {
    const Precedence& c = testCase();
    server.on(kLibraryPath, c.library);
    server.on(kProductPath, c.product);
    fakes::FakeProxy proxy;
    fakes::LogCapture capture;
    auto result = lookup(proxy.url());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.expected);
    // No listing was ever drawn from: a failed library search leaves the listing's answer
    // unread, a failed listing search has none.
    EXPECT_TRUE(draws.empty());
    // These failures are answers or a broken listing transfer, and neither kind is logged in
    // detail. That is kept for transport failures of the library search.
    EXPECT_TRUE(lookupLines(capture).empty());
    EXPECT_TRUE(testing::eventually([&] { return proxy.connectionsCurrent() == 0; }));
}

// Answered after a while, so that the other search has ended first.
fakes::ScriptedResponse later(fakes::ScriptedResponse response) {
    // Far longer than an undelayed local answer takes, so the order of the two is fixed in
    // practice. In sequential mode it merely slows the case down.
    response.delay = std::chrono::milliseconds(150);
    return response;
}

fakes::ScriptedResponse brokenOff(fakes::ScriptedResponse response) {
    // Produces a transport failure after the request has been accepted, in contrast to a status or
    // an errType, which arrive as complete answers.
    response.fault = fakes::ScriptedResponse::Fault::CloseMidBody;
    return response;
}

fakes::ScriptedResponse missing() {
    fakes::ScriptedResponse r;
    r.status = 404;
    return r;
}

// In LibraryJsonAfterListingBrokenOff the listing breaks off at once and the library's bad answer
// follows 150 ms later, yet the library's error is reported. ListingStatusBeforeLibraryHit is the
// reverse: the 404 is there first, but it may be reported only once the library has succeeded, so
// the lookup has to wait for it. In sequential mode the same results follow from the order of the
// requests.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailurePrecedence,
    ::testing::Combine(
        ::testing::Values(
            Precedence{"LibraryStatusAfterListingStatus", later(status(500)), missing(),
                       "HTTP错误: 500 Internal Server Error"},
            Precedence{"LibraryErrTypeAfterListingErrType",
                       later(ok(answer(1, Json::array(), "102", "登录已过期"))),
                       ok(answer(1, Json::array({listing(0, true)}), "102", "请求过于频繁")),
                       "错误信息: 登录已过期，状态码: 102"},
            Precedence{"LibraryJsonAfterListingBrokenOff", later(ok(kStatusAsText)),
                       brokenOff(ok(productAnswer(1, {true}))),
                       "解析JSON失败: json: cannot unmarshal string into field status of type "
                       "int64"},
            Precedence{"LibraryStatusBeforeListingStatus", status(503, "Busy Now"),
                       later(missing()), "HTTP错误: 503 Busy Now"},
            Precedence{"LibraryFailsListingFine", later(status(500)), ok(productAnswer(1, {true})),
                       "HTTP错误: 500 Internal Server Error"},
            Precedence{"ListingErrTypeAfterLibraryHit", ok(libraryAnswer()),
                       later(ok(answer(1, Json::array({listing(0, true)}), "102", "请求过于频繁"))),
                       "错误信息: 请求过于频繁，状态码: 102"},
            Precedence{"ListingStatusBeforeLibraryHit", later(ok(libraryAnswer())), missing(),
                       "HTTP错误: 404 Not Found"}),
        kBothWays),
    caseName<Precedence>);

// The request's client left: whatever searches are under way stop and close their connections,
// and the lookup ends as a cancelled operation does.
TEST_P(IsbnLookup, CancellingTheLookupStopsEverySearch) {
    const Gate gate;
    const OpenOnExit release{gate};
    auto held = [gate](std::string body) {
        return [gate, body](const fakes::RecordedRequest&) {
            gate.arrive();
            // Keeps the search in flight until the test ends, so an answer cannot complete the
            // lookup before it is cancelled.
            gate.waitUntilOpen();
            return ok(body);
        };
    };
    server.on(kLibraryPath, held(libraryAnswer()));
    server.on(kProductPath, held(productAnswer(1, {true})));
    fakes::FakeProxy proxy;

    boost::asio::io_context io;
    boost::asio::cancellation_signal cancel;
    bool ended = false;
    std::exception_ptr failure;
    const MarketplaceSettings s = settings();
    // No draw is passed, so the default one would apply; the lookup is cancelled before a listing
    // could be chosen.
    boost::asio::co_spawn(io, OutGetImageByIsbns({kToken, kIsbn, proxy.url()}, {s}),
                          boost::asio::bind_cancellation_slot(
                              cancel.slot(), [&](std::exception_ptr error, Result<BookInfo>) {
                                  // A completion handler receives the coroutine's exception
                                  // separately from its value. Cancellation is expected as the
                                  // former, so the Result is ignored here.
                                  ended = true;
                                  failure = std::move(error);
                              }));
    // In turn, the library search is held, so the listing search cannot have begun and one arrival
    // is all there will be.
    const int searches = atOnce ? 2 : 1;
    // Cancelling before the requests have arrived would test connection setup and not searches
    // under way.
    ASSERT_TRUE(testing_support::runUntil(io, [&] { return gate.arrived() == searches; }));
    // Emitted between two runs of the io_context, on the thread that runs it, so the signal never
    // races with the operation it cancels.
    cancel.emit(boost::asio::cancellation_type::terminal);
    ASSERT_TRUE(testing_support::runUntil(io, [&] { return ended; }));
    // Has to hold before the rethrow below, as rethrowing a null exception_ptr is undefined.
    ASSERT_TRUE(failure);
    EXPECT_THROW(std::rethrow_exception(failure), boost::system::system_error);
    EXPECT_TRUE(testing_support::runUntil(io, [&] { return proxy.connectionsCurrent() == 0; }));
    // No further connection is opened after the cancellation; in sequential mode this also shows
    // that the listing search was never started.
    EXPECT_EQ(proxy.connectionsTotal(), static_cast<std::size_t>(searches));
    EXPECT_EQ(gate.arrived(), searches);
}

// Longer than any lookup of the test may take: only a cancellation ends the wait for it.
constexpr std::chrono::seconds kHeldAnswer{60};

// Many lookups at once on two I/O threads, each with its own script of answers, failures, held
// answers and cancellations: every lookup ends with the answer its script calls for, and no
// connection is left open.
TEST_P(IsbnLookup, ManyLookupsWithRandomFailuresAndCancellationsEndAsScripted) {
    // The ISBN carries the script: "L<library>P<listing>C<cancelled>-<n>".
    // Library: 0 answers, 1 status 500, 2 errType 102, 3 held. Listing: 0 answers, 1 404, 2 held.
    auto script = [](const fakes::RecordedRequest& request, char stage) {
        // Skips the 8 characters of "keyword=" and reads up to the next &. The library query has
        // none, so the length computed from npos is huge and substr stops at the end of the text.
        // The script uses only letters, digits and a dash, so URL encoding leaves it unchanged.
        const std::size_t at = request.query.find("keyword=");
        const std::string isbn = request.query.substr(at + 8, request.query.find('&', at) - at - 8);
        const int n = std::stoi(isbn.substr(isbn.find('-') + 1));
        // The digit right after the stage letter is the outcome: "L2P1C0-17" gives 2 for L, 1 for
        // P and 17 for n.
        return std::pair{isbn[isbn.find(stage) + 1] - '0', n};
    };
    server.on(kLibraryPath, [script](const fakes::RecordedRequest& request) {
        auto [outcome, n] = script(request, 'L');
        fakes::ScriptedResponse r = outcome == 1 ? status(500)
                                    : outcome == 2
                                        ? ok(answer(1, Json::array(), "102", "登录已过期"))
                                        : ok(libraryAnswer());
        // Outcome 3 has the normal body and is distinguished only by its delay. The others take 0
        // to 15 ms depending on n, with a different factor for each stage: n = 1 gives 7 ms here
        // and 11 ms for the listing, while n = 3 gives 5 ms and 1 ms, so either search may end
        // first.
        r.delay = outcome == 3 ? kHeldAnswer : std::chrono::milliseconds(n * 7 % 16);
        return r;
    });
    server.on(kProductPath, [script](const fakes::RecordedRequest& request) {
        auto [outcome, n] = script(request, 'P');
        fakes::ScriptedResponse r = outcome == 1 ? missing() : ok(productAnswer(1, {true}));
        r.delay = outcome == 2 ? kHeldAnswer : std::chrono::milliseconds(n * 11 % 16);
        return r;
    });
    fakes::FakeProxy proxy;

    struct Run {
        int library = 0;
        int listing = 0;
        bool cancelled = false;
        std::chrono::milliseconds cancelAfter{0};
        // Belongs to the one thread that drives this lookup: its timer, its completion handler and
        // the emit all run there.
        boost::asio::cancellation_signal cancel;
        std::optional<boost::asio::steady_timer> timer;
        bool ended = false;
        std::exception_ptr failure;
        // Stays empty when the lookup ended with an exception, so a run has either a failure or a
        // result.
        std::optional<Result<BookInfo>> result;
    };
    constexpr int kLookups = 48;
    // The fixed seed gives the same scripts and cancel times on each run; only the interleaving of
    // the threads varies.
    std::mt19937 random(20240917);
    // The elements are built in place and never move. A cancellation_signal cannot be copied, and
    // the handlers keep references to their Run.
    std::deque<Run> runs(kLookups);
    for (Run& run : runs) {
        run.library = static_cast<int>(random() % 4);
        run.listing = static_cast<int>(random() % 3);
        // Held answers that decide the lookup are only ended by a cancellation.
        const bool mustCancel = run.library == 3 || (run.library == 0 && run.listing == 2);
        // Forced cancellations skip the random draw, and of the remaining runs about one in three
        // is cancelled as well, including some whose answers would have arrived.
        run.cancelled = mustCancel || random() % 3 == 0;
        // Between 0 and 39 ms, against answers that take up to 15 ms, so a cancellation may come
        // before, during or after the searches.
        run.cancelAfter = std::chrono::milliseconds(random() % 40);
    }

    // Prepared once before the threads start and only read by them, so the fixture is not touched
    // from two threads.
    const MarketplaceSettings s = settings();
    const std::string proxyUrl = proxy.url();
    // Drives every second lookup, from 0 or from 1, on an io_context of its own. No Run is used by
    // both threads, so their fields need no lock.
    auto drive = [&](int first) {
        boost::asio::io_context io;
        for (int i = first; i < kLookups; i += 2) {
            Run& run = runs[static_cast<std::size_t>(i)];
            const std::string isbn =
                fmt::format("L{}P{}C{}-{}", run.library, run.listing, run.cancelled ? 1 : 0, i);
            boost::asio::co_spawn(
                io, OutGetImageByIsbns({kToken, isbn, proxyUrl}, {s}),
                boost::asio::bind_cancellation_slot(
                    run.cancel.slot(), [&run](std::exception_ptr error, Result<BookInfo> book) {
                        run.ended = true;
                        run.failure = std::move(error);
                        // With an exception the book argument is only a placeholder, so it is kept
                        // solely for a normal end.
                        if (!run.failure) run.result = std::move(book);
                    }));
            if (run.cancelled) {
                run.timer.emplace(io, run.cancelAfter);
                run.timer->async_wait([&run](boost::system::error_code) {
                    // A lookup that has already ended needs no signal. The check and the handler
                    // that sets the flag run on the same thread, so the flag cannot change in
                    // between.
                    if (!run.ended) run.cancel.emit(boost::asio::cancellation_type::terminal);
                });
            }
        }
        // Returns when no work is left, that is, once the lookups have completed and the timers
        // have fired. A held answer without a cancellation would keep it waiting until that answer
        // came.
        io.run();
        // The timers belong to this io_context: they go with it.
        for (int i = first; i < kLookups; i += 2) runs[static_cast<std::size_t>(i)].timer.reset();
    };
    // The lambda refers to locals of the test, so this thread is joined before any of them is read
    // again or destroyed.
    std::thread other(drive, 1);
    drive(0);
    other.join();

    for (std::size_t i = 0; i < runs.size(); ++i) {
        const Run& run = runs[i];
        SCOPED_TRACE(fmt::format("lookup {}: library {} listing {} cancelled {}", i, run.library,
                                 run.listing, run.cancelled));
        // Checked first, as a lookup that never completed has neither a failure nor a result to
        // examine.
        ASSERT_TRUE(run.ended);
        if (run.failure) {
            // The reverse does not hold: a cancelled lookup may have finished before its timer
            // fired, and then its answer is checked like any other.
            EXPECT_TRUE(run.cancelled) << "only a cancelled lookup ends without an answer";
            EXPECT_THROW(std::rethrow_exception(run.failure), boost::system::system_error);
            continue;
        }
        ASSERT_TRUE(run.result);
        const Result<BookInfo>& book = *run.result;
        // The branches follow the precedence of failures: the library's outcome is looked at
        // first, so "L1P2" expects the 500 although the listing is held, because the library's
        // failure stops that search.
        if (run.library == 1) {
            ASSERT_FALSE(book.has_value());
            EXPECT_EQ(book.error().message, "HTTP错误: 500 Internal Server Error");
        } else if (run.library == 2) {
            ASSERT_FALSE(book.has_value());
            EXPECT_EQ(book.error().message, "错误信息: 登录已过期，状态码: 102");
        } else if (run.library == 3 || run.listing == 2) {
            ADD_FAILURE() << "a held answer decided the lookup, yet it ended with an answer";
        } else if (run.listing == 1) {
            ASSERT_FALSE(book.has_value());
            EXPECT_EQ(book.error().message, "HTTP错误: 404 Not Found");
        } else {
            ASSERT_TRUE(book.has_value()) << book.error().message;
            EXPECT_EQ(book->BookName, "红楼梦");
            EXPECT_EQ(book->BookPicS, "small-0");
        }
    }
    // Covers all 48 lookups together: whether they succeeded, failed or were cancelled, their
    // tunnels must close.
    EXPECT_TRUE(testing::eventually([&] { return proxy.connectionsCurrent() == 0; }));
}

}  // namespace
}  // namespace qimo

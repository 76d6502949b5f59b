#include "upstream/isbn_lookup.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/text_form.hpp"
#include "fakes/fakes.hpp"
#include "support/run_sync.hpp"

namespace qimo {
namespace {

constexpr const char* kLibraryPath = "/pc-gw/search-web/client/pc/bookLib/keyword/list";
constexpr const char* kProductPath = "/pc-gw/search-web/client/pc/product/keyword/list";
constexpr const char* kToken = "tok-5f3a9c";
constexpr const char* kIsbn = "9787020002207";
constexpr const char* kItemSite = "items.example.test:8443";
constexpr const char* kNoData = "查询失败，没有数据！";

// ---- answer builders -------------------------------------------------------------------------

Json libraryHit(std::string name, std::vector<std::string> showInfo) {
    return Json{{"bookName", std::move(name)},
                {"mid", 42},
                {"imgUrlEntity", {{"bigImgUrl", "https://img.test/big-lib.jpg"}}},
                {"isbn", "isbn-lib"},
                {"bookShowInfo", std::move(showInfo)}};
}

const std::vector<std::string> kFullShowInfo = {"曹雪芹", "人民文学出版社", "1996-12", "平装",
                                                "59.70"};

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
    return Json{{"itemId", 1000 + i},
                {"title", "title-" + std::to_string(i)},
                {"imgUrl", "small-" + std::to_string(i)},
                {"imgBigUrl", bigPicture ? "big-" + std::to_string(i) : ""},
                {"isbn", "isbn-" + std::to_string(i)},
                {"shopId", 7},
                {"tplRecords", std::move(tplRecords)}};
}

std::string productAnswer(std::int64_t total, const std::vector<bool>& bigPictures) {
    Json list = Json::array();
    for (std::size_t i = 0; i < bigPictures.size(); ++i) {
        list.push_back(listing(static_cast<int>(i), bigPictures[i]));
    }
    return answer(total, std::move(list));
}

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
        if (line.starts_with("[DEBUG] 索引") || line.starts_with("[WARN] BookShowInfo") ||
            line.starts_with("[ERROR] 请求错误详情")) {
            out.push_back(line);
        }
    }
    return out;
}

std::string outOfRange(int index) {
    return "[DEBUG] 索引 " + std::to_string(index) + " 超出范围，跳过";
}
std::string noPicture(int index) {
    return "[DEBUG] 索引 " + std::to_string(index) + " 的图片URL为空，跳过";
}

// ---- fixture ---------------------------------------------------------------------------------

class IsbnLookup : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { fakes::testCa(); }

    MarketplaceSettings settings() const {
        MarketplaceSettings s = defaultMarketplaceSettings();
        s.searchHost = server.hostPort();
        s.itemSiteHost = kItemSite;  // only ever a Referer: nothing connects there
        return s;
    }

    // Draws the largest allowed index unless told otherwise, recording every range asked for.
    ListingDraw recordingDraw(std::function<std::int64_t(std::int64_t)> pick = {}) {
        return [this, pick](std::int64_t maxInclusive) {
            draws.push_back(maxInclusive);
            return pick ? pick(maxInclusive) : maxInclusive;
        };
    }

    Result<BookInfo> lookup(const std::string& proxy = "", std::string isbn = kIsbn) {
        return testing::runSync(
            OutGetImageByIsbns({kToken, isbn, proxy}, {settings(), recordingDraw()}));
    }

    fakes::FakeHttpServer server;
    std::vector<std::int64_t> draws;
};

// ---- the listing draw ------------------------------------------------------------------------

struct DrawCase {
    const char* name;
    std::int64_t total;
    std::vector<bool> bigPictures;             // one per listing
    std::optional<std::int64_t> fixedDraw;     // the draw's answer (capped at the range); else max
    std::vector<std::int64_t> expectedRanges;  // the maxInclusive of each draw
    std::vector<std::string> expectedLines;
    int taken;  // listing taken, or -1 for no data
};

void PrintTo(const DrawCase& c, std::ostream* os) { *os << c.name; }

class ListingDrawCases : public IsbnLookup, public ::testing::WithParamInterface<DrawCase> {};

TEST_P(ListingDrawCases, DrawsWithinShrinkingRangesAndLogsEachMiss) {
    const DrawCase& c = GetParam();
    server.on(kLibraryPath, ok(libraryAnswer()));
    server.on(kProductPath, ok(productAnswer(c.total, c.bigPictures)));
    fakes::LogCapture capture;

    auto pick = [&c](std::int64_t max) { return c.fixedDraw ? std::min(*c.fixedDraw, max) : max; };
    auto result = testing::runSync(
        OutGetImageByIsbns({kToken, kIsbn, ""}, {settings(), recordingDraw(pick)}));

    EXPECT_EQ(draws, c.expectedRanges);
    EXPECT_EQ(lookupLines(capture), c.expectedLines);
    if (c.taken < 0) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, kNoData);
        return;
    }
    ASSERT_TRUE(result.has_value()) << result.error().message;
    const std::string n = std::to_string(c.taken);
    EXPECT_EQ(result->BookPicS, "small-" + n);
    EXPECT_EQ(result->ISBN, "isbn-" + n);   // the listing's ISBN replaces the library's
    EXPECT_EQ(result->BookName, "红楼梦");  // the library's name is kept
    EXPECT_EQ(result->BookPic, "https://img.test/big-lib.jpg");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListingDrawCases,
    ::testing::Values(
        DrawCase{"Total3Listings3",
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
        DrawCase{
            "Total10StartsAtLastOfPage", 10, std::vector<bool>(10, true), std::nullopt, {9}, {}, 9},
        DrawCase{
            "Total11StartsAtLastOfPage", 11, std::vector<bool>(10, true), std::nullopt, {9}, {}, 9},
        DrawCase{"DrawnIndexIsTheOneTaken", 3, {false, true, false}, 1, {2}, {}, 1},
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
    [](const ::testing::TestParamInfo<DrawCase>& info) { return std::string(info.param.name); });

TEST_F(IsbnLookup, ListingWithBigPictureButNoSmallOneIsTaken) {
    server.on(kLibraryPath, ok(libraryAnswer()));
    Json item = listing(0, true);
    item["imgUrl"] = "";
    server.on(kProductPath, ok(answer(1, Json::array({item}))));
    auto result = lookup();
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->BookPicS, "");
    EXPECT_EQ(result->ISBN, "isbn-0");
}

TEST(IsbnLookupDefaultDraw, StaysInRangeAndReachesEveryValueFromManyThreads) {
    EXPECT_EQ(defaultListingDraw(0), 0);
    std::atomic<bool> outOfRange{false};
    std::vector<std::set<std::int64_t>> seen(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                std::int64_t v = defaultListingDraw(3);
                if (v < 0 || v > 3) outOfRange = true;
                seen[t].insert(v);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(outOfRange);
    for (const auto& s : seen) EXPECT_EQ(s, (std::set<std::int64_t>{0, 1, 2, 3}));
}

// ---- what the library search fills -----------------------------------------------------------

TEST_F(IsbnLookup, FullLibraryHitFillsBibliographicData) {
    server.on(kLibraryPath, ok(libraryAnswer()));
    server.on(kProductPath, ok(productAnswer(1, {true})));
    fakes::LogCapture capture;
    auto result = lookup();
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->BookName, "红楼梦");
    EXPECT_EQ(result->Author, "曹雪芹");
    EXPECT_EQ(result->Publisher, "人民文学出版社");
    EXPECT_EQ(result->PublicationTime, 849369600);  // 1996-12-01 in China time
    EXPECT_EQ(result->BindingLayout, "平装");
    EXPECT_EQ(result->FixPrice, "59.70");
    EXPECT_EQ(result->BookPic, "https://img.test/big-lib.jpg");
    EXPECT_EQ(result->BookPicS, "small-0");
    EXPECT_EQ(result->Mid, 0);  // not part of the record this lookup fills
    EXPECT_TRUE(lookupLines(capture).empty());
}

TEST_F(IsbnLookup, ShortBookShowInfoFillsWhatIsThereAndWarns) {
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

TEST_F(IsbnLookup, EmptyBookShowInfoWarnsWithEmptyList) {
    server.on(kLibraryPath, ok(libraryAnswer(libraryHit("红楼梦", {}))));
    server.on(kProductPath, ok(productAnswer(1, {true})));
    fakes::LogCapture capture;
    ASSERT_TRUE(lookup().has_value());
    EXPECT_EQ(lookupLines(capture),
              std::vector<std::string>{"[WARN] BookShowInfo 长度不足 (仅 0 项): []"});
}

// Without a name from the library, the chosen listing supplies it and its template records
// supply author, publisher, date and binding, each only where a record exists.
struct FillCase {
    const char* name;
    std::string library;  // the library answer
    Json tplRecords;
    BookInfo expected;  // BookName, Author, Publisher, PublicationTime, BindingLayout, BookPic
};

void PrintTo(const FillCase& c, std::ostream* os) { *os << c.name; }

class ListingFill : public IsbnLookup, public ::testing::WithParamInterface<FillCase> {};

TEST_P(ListingFill, FillsFromListingWhenLibraryGaveNoName) {
    const FillCase& c = GetParam();
    server.on(kLibraryPath, ok(c.library));
    server.on(kProductPath, ok(answer(1, Json::array({listing(0, true, c.tplRecords)}))));
    auto result = lookup();
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->BookName, c.expected.BookName);
    EXPECT_EQ(result->Author, c.expected.Author);
    EXPECT_EQ(result->Publisher, c.expected.Publisher);
    EXPECT_EQ(result->PublicationTime, c.expected.PublicationTime);
    EXPECT_EQ(result->BindingLayout, c.expected.BindingLayout);
    EXPECT_EQ(result->FixPrice, c.expected.FixPrice);
    EXPECT_EQ(result->BookPic, c.expected.BookPic);
    EXPECT_EQ(result->BookPicS, "small-0");
    EXPECT_EQ(result->ISBN, "isbn-0");
}

Json records(std::vector<std::string> values) {
    Json out = Json::array();
    for (auto& v : values) out.push_back({{"key", "k"}, {"value", std::move(v)}});
    return out;
}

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

INSTANTIATE_TEST_SUITE_P(
    Cases, ListingFill,
    ::testing::Values(FillCase{"NoLibraryHits", answer(0, Json::array()),
                               records({"作者甲", "出版社乙", "2019/5/8", "精装", "ignored"}),
                               fill("title-0", "作者甲", "出版社乙", 1557244800, "精装", "", "")},
                      FillCase{"LibraryTotalButEmptyList", answer(3, Json::array()),
                               records({"作者甲"}), fill("title-0", "作者甲", "", 0, "", "", "")},
                      FillCase{"LibraryListButZeroTotal",
                               answer(0, Json::array({libraryHit("红楼梦", kFullShowInfo)})),
                               records({}), fill("title-0", "", "", 0, "", "", "")},
                      FillCase{"LibraryHitWithoutName",
                               libraryAnswer(libraryHit("", kFullShowInfo)),
                               records({"作者甲", "出版社乙"}),
                               fill("title-0", "作者甲", "出版社乙", 849369600, "平装", "59.70",
                                    "https://img.test/big-lib.jpg")},
                      FillCase{"LibraryHitWithName", libraryAnswer(),
                               records({"作者甲", "出版社乙", "2019", "精装"}),
                               fill("红楼梦", "曹雪芹", "人民文学出版社", 849369600, "平装",
                                    "59.70", "https://img.test/big-lib.jpg")}),
    [](const ::testing::TestParamInfo<FillCase>& info) { return std::string(info.param.name); });

// ---- failures of either stage ----------------------------------------------------------------

struct StageFailure {
    const char* name;
    fakes::ScriptedResponse library;
    std::optional<fakes::ScriptedResponse> product;  // unscripted: 404
    std::string expected;
    std::size_t productRequests;
};

void PrintTo(const StageFailure& c, std::ostream* os) { *os << c.name; }

class StageFailures : public IsbnLookup, public ::testing::WithParamInterface<StageFailure> {};

TEST_P(StageFailures, EndTheLookupWithTheirMessage) {
    const StageFailure& c = GetParam();
    server.on(kLibraryPath, c.library);
    if (c.product) server.on(kProductPath, *c.product);
    auto result = lookup();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.expected);
    EXPECT_EQ(server.requests(kProductPath).size(), c.productRequests);
}

fakes::ScriptedResponse status(int code, std::string reason = "") {
    fakes::ScriptedResponse r;
    r.status = code;
    r.reason = std::move(reason);
    r.body = libraryAnswer();
    return r;
}

const std::string kStatusAsText =
    R"({"status": "0", "errType": "0", "data": {"itemResponse": {"total": 1, "list": []}}})";

INSTANTIATE_TEST_SUITE_P(
    Cases, StageFailures,
    ::testing::Values(
        StageFailure{"LibraryErrType102", ok(answer(1, Json::array(), "102", "登录已过期")),
                     ok(productAnswer(1, {true})), "错误信息: 登录已过期，状态码: 102", 0},
        StageFailure{"ProductErrType102", ok(libraryAnswer()),
                     ok(answer(1, Json::array({listing(0, true)}), "102", "请求过于频繁")),
                     "错误信息: 请求过于频繁，状态码: 102", 1},
        StageFailure{"LibraryStatusAsText", ok(kStatusAsText), ok(productAnswer(1, {true})),
                     "解析JSON失败: json: cannot unmarshal string into field status of type int64",
                     0},
        StageFailure{"ProductStatusAsText", ok(libraryAnswer()), ok(kStatusAsText),
                     "解析JSON失败: json: cannot unmarshal string into field status of type int64",
                     1},
        StageFailure{"LibraryHttp500", status(500), ok(productAnswer(1, {true})),
                     "HTTP错误: 500 Internal Server Error", 0},
        StageFailure{"LibraryOwnReason", status(503, "Busy Now"), ok(productAnswer(1, {true})),
                     "HTTP错误: 503 Busy Now", 0},
        StageFailure{"ProductMissing", ok(libraryAnswer()), std::nullopt, "HTTP错误: 404 Not Found",
                     1}),
    [](const ::testing::TestParamInfo<StageFailure>& info) {
        return std::string(info.param.name);
    });

TEST_F(IsbnLookup, InvalidJsonIsWrappedWithTheReadersMessage) {
    server.on(kLibraryPath, ok("<html>busy</html>"));
    auto result = lookup();
    ASSERT_FALSE(result.has_value());
    auto reader = parseJson("<html>busy</html>");
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(result.error().message, "解析JSON失败: " + reader.error().message);
    ASSERT_NE(result.error().cause, nullptr);  // %w keeps the decoder's error
    EXPECT_EQ(result.error().cause->message, reader.error().message);
}

TEST_F(IsbnLookup, OtherErrTypesAndStatusesDoNotStopTheLookup) {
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

TEST_F(IsbnLookup, UnreachableProxyIsAProxyFailureWithDetailsOnlyInTheLog) {
    server.on(kLibraryPath, ok(libraryAnswer()));
    const std::string proxy = "http://127.0.0.1:" + std::to_string(fakes::closedPort());
    fakes::LogCapture capture;
    auto result = lookup(proxy);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "代理连接失败");
    EXPECT_TRUE(server.requests().empty());

    auto lines = lookupLines(capture);
    ASSERT_EQ(lines.size(), 1u);
    // Both errors of the exchange are listed; each names the failed proxy connect.
    const std::string& line = lines[0];
    EXPECT_TRUE(line.starts_with("[ERROR] 请求错误详情: [")) << line;
    std::size_t markers = 0;
    for (std::size_t at = line.find("proxyconnect tcp"); at != std::string::npos;
         at = line.find("proxyconnect tcp", at + 1)) {
        ++markers;
    }
    EXPECT_EQ(markers, 2u) << line;
    for (const auto& l : capture.lines()) EXPECT_EQ(l.find(kToken), std::string::npos) << l;
}

TEST_F(IsbnLookup, ProxyRefusingTheTunnelIsAProxyFailure) {
    server.on(kLibraryPath, ok(libraryAnswer()));
    fakes::FakeProxy::Options options;
    options.mode = fakes::FakeProxy::Mode::Refuse407;
    fakes::FakeProxy proxy(options);
    fakes::LogCapture capture;
    auto result = lookup(proxy.url());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "代理连接失败");
    auto lines = lookupLines(capture);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Proxy Authentication Required"), std::string::npos) << lines[0];
}

TEST_F(IsbnLookup, OtherTransportFailureCarriesTheErrors) {
    // A certificate nobody trusts: a failure that is not the proxy's.
    fakes::FakeHttpServer::Options options;
    options.certificate = fakes::FakeHttpServer::Options::Certificate::untrusted;
    fakes::FakeHttpServer untrusted(options);
    untrusted.on(kLibraryPath, ok(libraryAnswer()));
    MarketplaceSettings s = settings();
    s.searchHost = untrusted.hostPort();
    fakes::LogCapture capture;
    auto result = testing::runSync(OutGetImageByIsbns({kToken, kIsbn, ""}, {s, recordingDraw()}));
    ASSERT_FALSE(result.has_value());
    const std::string& message = result.error().message;
    ASSERT_TRUE(message.starts_with("查询请求失败: [")) << message;
    EXPECT_TRUE(message.ends_with("]")) << message;
    EXPECT_EQ(lookupLines(capture),
              std::vector<std::string>{"[ERROR] 请求错误详情: " +
                                       message.substr(std::string("查询请求失败: ").size())});
}

TEST_F(IsbnLookup, ProductTransportFailureIsNotClassifiedNorLogged) {
    fakes::FakeProxy proxy;
    // The proxy starts closing connections once the library search has been answered.
    server.on(kLibraryPath, [&proxy](const fakes::RecordedRequest&) {
        proxy.setMode(fakes::FakeProxy::Mode::Close);
        return ok(libraryAnswer());
    });
    server.on(kProductPath, ok(productAnswer(1, {true})));
    fakes::LogCapture capture;
    auto result = lookup(proxy.url());
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message.starts_with("请求失败: [")) << result.error().message;
    EXPECT_TRUE(lookupLines(capture).empty());
    EXPECT_EQ(server.requests(kLibraryPath).size(), 1u);
    EXPECT_TRUE(server.requests(kProductPath).empty());
}

// ---- what each search sends ------------------------------------------------------------------

const std::string kProductQuery =
    "actionPath=quality%2CsortType&dataType=0&keyword=9787020002207&page=1&quaSelect=2"
    "&quality=85~&size=10&sortType=7&userArea=13003000000";

void expectBrowserHeaders(const fakes::RecordedRequest& r) {
    EXPECT_EQ(r.header("User-Agent"),
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/91.0.4472.124 Safari/537.36");
    EXPECT_EQ(r.header("Accept"), "application/json, text/plain, */*");
    EXPECT_EQ(r.header("Accept-Language"), "zh-CN,zh;q=0.9,en;q=0.8");
    EXPECT_EQ(r.header("Referer"), std::string("https://") + kItemSite + "/");
    EXPECT_EQ(r.headerCount("Cookie"), 1u);
    EXPECT_EQ(r.method, "GET");
}

class SentRequests : public IsbnLookup, public ::testing::WithParamInterface<bool> {};

TEST_P(SentRequests, EachSearchSendsItsQueryCookieAndHeaders) {
    const bool viaProxy = GetParam();
    server.on(kLibraryPath, ok(libraryAnswer()));
    server.on(kProductPath, ok(productAnswer(1, {true})));
    fakes::FakeProxy proxy;
    auto result = lookup(viaProxy ? proxy.url() : "");
    ASSERT_TRUE(result.has_value()) << result.error().message;

    auto library = server.requests(kLibraryPath);
    ASSERT_EQ(library.size(), 1u);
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
            EXPECT_EQ(r.target, server.hostPort());
            ++tunnels;
        }
    }
    EXPECT_EQ(tunnels, viaProxy ? 2u : 0u);  // one fresh connection per search
}

INSTANTIATE_TEST_SUITE_P(Routes, SentRequests, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "ThroughProxy" : "Direct";
                         });

TEST_F(IsbnLookup, IsbnIsSentAsOneQueryValue) {
    server.on(kLibraryPath, ok(libraryAnswer()));
    server.on(kProductPath, ok(productAnswer(1, {true})));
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

TEST_F(IsbnLookup, DebugLineOnStandardOutputIsOneEscapedLine) {
    server.on(kLibraryPath, ok(libraryAnswer()));
    server.on(kProductPath, ok(productAnswer(1, {true})));
    ::testing::internal::CaptureStdout();
    auto result = lookup("", "9787\n020");
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(out, "[DEBUG] 使用的ISBN:  9787\\n020\n");
}

}  // namespace
}  // namespace qimo

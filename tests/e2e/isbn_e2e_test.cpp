// The ISBN endpoint through the built executable: proxy selection from both sources, the lookup
// through the chosen proxy, and the failures.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "e2e/service_fixture.hpp"

namespace qimo::e2e {
namespace {

// Runs the built service as a separate process against fake servers living in the test, then
// checks the HTTP answers, the requests the fakes recorded and the text the process printed. The
// fixture scripts two search answers and a shop page and collects their addresses in an
// environment map. A test changes that map and sets up its gateways, proxy list or cache first,
// because the settings reach the service through startService. The fakes stay adjustable
// afterwards: one suite switches its gateways over in the middle of a lookup. Counts of recorded
// requests show which exchanges took place, which the answer alone would not tell.
constexpr const char* kListPath = "/api/proxies/get_proxy";
// The book through the gateways with the account they require.
constexpr const char* kGatewayQuery =
    "/api/outGetImageByIsbn?token=tok&isbn=9787020002207&proxyType=CALF_ELEPHANT_PROXY"
    "&username=user&password=p%40ss%3Aw";

// Starts neither the service nor the gateways by itself, so a test can still replace a scripted
// answer or a setting before it calls startService.
class IsbnE2E : public ServiceTest {
  protected:
    // Scripts the case where everything works: both searches answer 200 and the shop, which the
    // proxy probe fetches, returns a page. Tests of failures override single answers later.
    void SetUp() override {
        search_.on(kLibraryPath, reply(200, kLibraryAnswer));
        search_.on(kProductPath, reply(200, kProductAnswer));
        shop_.on("/", reply(200, "<html>shop</html>"));
        environment_ = baseEnvironment(freePort());
        // The same host:port text appears as the CONNECT target at the proxies, so tests compare
        // recorded targets with search_.hostPort() to tell search tunnels from the probe's tunnel
        // to the shop.
        environment_["QIMO_SEARCH_HOST"] = search_.hostPort();
        environment_["QIMO_SHOP_HOST"] = shop_.hostPort();
    }

    // Two gateways on 127.0.0.2 and 127.0.0.3, one port, requiring the account user:p@ss:w, each
    // waiting delay before it answers.
    void useGateways(fakes::FakeProxy::Mode mode = fakes::FakeProxy::Mode::Forward,
                     std::chrono::milliseconds delay = {}) {
        // Must run before startService, since the gateway addresses reach the service only through
        // environment_. Both gateways are built from this one options object, so they share mode,
        // delay and account and differ only in address.
        fakes::FakeProxy::Options options;
        options.mode = mode;
        options.delay = delay;
        // "@" and ":" must survive the trip through the proxy address.
        options.credentials = std::pair<std::string, std::string>{"user", "p@ss:w"};
        options.bindAddress = "127.0.0.2";
        gatewayA_ = std::make_unique<fakes::FakeProxy>(options);
        options.bindAddress = "127.0.0.3";
        // The service takes a single port for all gateway hosts. The first gateway is therefore
        // created without a given port, and the one it got is read back for the second; two
        // loopback addresses let both listen on the same number.
        options.port = gatewayA_->port();
        gatewayB_ = std::make_unique<fakes::FakeProxy>(options);
        environment_["QIMO_GATEWAY_HOSTS"] = "127.0.0.2,127.0.0.3";
        environment_["QIMO_GATEWAY_PORT"] = std::to_string(gatewayA_->port());
    }

    // Adds up both gateways because tests do not rely on which one was chosen. Needs useGateways()
    // first: both pointers are dereferenced without a check.
    std::size_t gatewayRequests() const {
        return gatewayA_->requests().size() + gatewayB_->requests().size();
    }

    // Filled by SetUp, changed by the tests and handed to startService. A change made after the
    // start needs another start to count.
    Environment environment_;
    fakes::FakeHttpServer search_;
    fakes::FakeHttpServer shop_;
    // Both gateways are null until useGateways() is called; tests that go through a listed proxy
    // leave them so.
    std::unique_ptr<fakes::FakeProxy> gatewayA_;
    std::unique_ptr<fakes::FakeProxy> gatewayB_;
};

// Only the ISBN is left out here. One missing parameter is enough for the 400, and the error text
// still names both.
TEST_F(IsbnE2E, MissingTokenOrIsbnGets400WithTheUsage) {
    startService(environment_);
    auto response = get("/api/outGetImageByIsbn?token=a");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400);
    EXPECT_EQ(response->header("Content-Type"), "application/json");
    Json body = Json::parse(response->body);
    EXPECT_EQ(body["error"], "缺少必需参数: token 和 isbn");
    EXPECT_EQ(body["usage"]["token"], "登录Token (PHPSESSID)");
    EXPECT_EQ(body["usage"]["isbn"], "isbn");
    // Pins the number of documented parameters, so one added or dropped shows up although only two
    // texts are compared.
    EXPECT_EQ(body["usage"].size(), 6u);
}

TEST_F(IsbnE2E, AnUnsupportedProxyTypeFailsWithoutAnySearch) {
    startService(environment_);
    struct Case {
        const char* query;
        const char* body;
    };
    // The first case omits proxyType, so the message ends after the colon and its space. The
    // second spells the type in lower case: tail_proxy is refused although TAIL_PROXY is accepted
    // elsewhere, so names are matched with their case.
    Case cases[] = {
        {"token=t&isbn=1", R"({"error":"不支持的代理类型: ","success":false})"},
        {"token=t&isbn=1&proxyType=tail_proxy&machineCode=m",
         R"({"error":"不支持的代理类型: tail_proxy","success":false})"},
    };
    for (const Case& c : cases) {
        auto response = get(std::string("/api/outGetImageByIsbn?") + c.query);
        ASSERT_TRUE(response) << c.query;
        EXPECT_EQ(response->status, 500) << c.query;
        // Compares the whole body, which fixes the key order and the closing line feed as well as
        // the text.
        EXPECT_EQ(response->body, std::string(c.body) + "\n") << c.query;
    }
    // An empty shop log matters as much as an empty search log: a request there would mean that a
    // proxy had been probed for a type that does not exist.
    EXPECT_TRUE(search_.requests().empty());
    EXPECT_TRUE(shop_.requests().empty());
    // The receipt line belongs to requests that got past proxy selection, as the tests with a
    // failing proxy after the probe show. A refused type must not produce it.
    EXPECT_EQ(service_->stderrText().find("收到请求"), std::string::npos);
}

// The lookup's two searches at once (the default) and one after the other answer the same.
class IsbnE2EBothWays : public IsbnE2E, public ::testing::WithParamInterface<const char*> {
  protected:
    // The base SetUp has to come first: it assigns environment_ as a whole and would wipe out the
    // search mode if it ran second.
    void SetUp() override {
        IsbnE2E::SetUp();
        environment_["QIMO_ISBN_SEARCHES"] = GetParam();
    }
};

INSTANTIATE_TEST_SUITE_P(Searches, IsbnE2EBothWays, ::testing::Values("parallel", "sequential"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // The parameter doubles as the test name suffix. GoogleTest accepts
                             // only letters, digits and underscores there, so a new value with a
                             // hyphen would need converting.
                             return std::string(info.param);
                         });

// The answer is checked in two ways: its start and end as raw text, which fixes the order of the
// first keys and the final line feed, and the fields between them through the parsed document.
TEST_P(IsbnE2EBothWays, SucceedsThroughAGatewayAndTheSearchesTravelThroughIt) {
    useGateways();
    startService(environment_);
    auto response = get(kGatewayQuery);
    ASSERT_TRUE(response);
    ASSERT_EQ(response->status, 200) << response->body << "\n" << service_->stderrText();
    EXPECT_TRUE(response->body.starts_with(
        R"({"data":{"book_name":"红楼梦","author":"曹雪芹","publisher":"人民文学出版社","isbn":"9787020002207",)"))
        << response->body;
    EXPECT_TRUE(response->body.ends_with(R"(,"success":true})"
                                         "\n"));
    Json data = Json::parse(response->body)["data"];
    // Fixes the total number of fields, so a template field that is lost or added fails here even
    // if no line below names it.
    EXPECT_EQ(data.size(), 32u);
    EXPECT_EQ(data["book_pic"], "https://img.test/big.jpg");
    EXPECT_EQ(data["book_pic_s"], "https://img.test/small.jpg");
    // The price is compared as text: the trailing zero of 59.70 would be lost if it were sent as a
    // number.
    EXPECT_EQ(data["fix_price"], "59.70");

    ASSERT_EQ(search_.requests(kLibraryPath).size(), 1u);
    ASSERT_EQ(search_.requests(kProductPath).size(), 1u);
    // Probe plus the two searches: three tunnels through the gateways, all to known hosts.
    std::size_t toSearch = 0;
    // The tunnels may be spread over the two gateways in whatever way, so both logs are read. Each
    // entry has to be a CONNECT; a plain forwarded request would fail here.
    for (const auto* gateway : {gatewayA_.get(), gatewayB_.get()}) {
        for (const auto& request : gateway->requests()) {
            EXPECT_EQ(request.method, "CONNECT");
            if (request.target == search_.hostPort()) ++toSearch;
        }
    }
    // The probe goes to the shop and is not counted. Two is expected in the sequential mode as
    // well: a second search reusing the first one's tunnel would give 1.
    EXPECT_EQ(toSearch, 2u);
    // Waits for the line, as the process's output is collected separately from the HTTP answer and
    // may arrive after it. The searches for the password below then look at text that includes
    // this line.
    EXPECT_TRUE(service_->waitForStderr("收到请求 - 商品ID: 9787020002207"));
    // The password p@ss:w is looked for as typed, then as encoded in the query, then by its tail.
    // The tail ss:w is what would remain if a proxy address were cut at its first "@", which here
    // lies inside the password.
    EXPECT_EQ(service_->stderrText().find("p@ss"), std::string::npos);
    EXPECT_EQ(service_->stderrText().find("p%40ss"), std::string::npos);
    EXPECT_EQ(service_->stderrText().find("ss:w"), std::string::npos);
}

// Both gateways answer 407, so selection runs out of candidates. The caller gets one text for the
// whole group rather than the 407 of a single gateway, and no search is tried without a proxy.
TEST_F(IsbnE2E, AllGatewaysFailingEndsWithTheirFailureText) {
    useGateways(fakes::FakeProxy::Mode::Refuse407);
    startService(environment_);
    auto response = get(kGatewayQuery);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 500);
    EXPECT_EQ(response->body,
              "{\"error\":\"所有可用的小象代理服务器都检测失败\",\"success\":false}\n");
    EXPECT_TRUE(search_.requests().empty());
}

TEST_P(IsbnE2EBothWays, SucceedsThroughAListedProxy) {
    // This proxy has default options, so unlike the gateways it is given no account. The service
    // learns its address only from the list below.
    fakes::FakeProxy listed;
    fakes::FakeHttpServer::Options plain;
    // The list is served over plain HTTP, whereas the searches are reached through CONNECT
    // tunnels. The TLS switch has to be set before the server is built from these options.
    plain.tls = false;
    fakes::FakeHttpServer list(plain);
    list.on(kListPath, reply(200, listed.hostPort() + "\n"));
    environment_["QIMO_PROXY_LIST_URL"] = list.baseUrl();
    startService(environment_);

    auto response = get(
        "/api/outGetImageByIsbn?token=tok&isbn=9787020002207&proxyType=TAIL_PROXY&machineCode=m-1");
    ASSERT_TRUE(response);
    ASSERT_EQ(response->status, 200) << response->body << "\n" << service_->stderrText();
    EXPECT_EQ(Json::parse(response->body)["data"]["book_name"], "红楼梦");

    // Exactly one list request is expected for one lookup: the two searches share the proxy chosen
    // at the start instead of each fetching the list.
    ASSERT_EQ(list.requests(kListPath).size(), 1u);
    // The caller's parameter machineCode has to arrive at the list service under the name
    // machine_code.
    EXPECT_NE(list.requests(kListPath)[0].query.find("machine_code=m-1"), std::string::npos);
    std::size_t toSearch = 0;
    // The proxy may also have recorded the probe, so only tunnels to the search host are counted,
    // and other requests are passed over instead of failing the test.
    for (const auto& request : listed.requests()) {
        if (request.method == "CONNECT" && request.target == search_.hostPort()) ++toSearch;
    }
    EXPECT_EQ(toSearch, 2u);
}

// The product search still answers 200 with listings, so in both modes there is usable data beside
// the failure. The library's error has to win even if the listings arrive first.
TEST_P(IsbnE2EBothWays, AFailedLibrarySearchIsTheAnswerWhateverTheListingsSay) {
    // Takes the place of the answer scripted in SetUp for the same path.
    search_.on(kLibraryPath, reply(403, "{}"));
    useGateways();
    startService(environment_);
    auto response = get(kGatewayQuery);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 500);
    EXPECT_EQ(response->body, "{\"error\":\"HTTP错误: 403 Forbidden\",\"success\":false}\n");
    EXPECT_TRUE(service_->waitForStderr("获取商品模板失败: HTTP错误: 403 Forbidden"));
    // One recorded request shows that a 403 is not retried. How many product searches ran is left
    // open.
    EXPECT_EQ(search_.requests(kLibraryPath).size(), 1u);
}

// Once the probe has reached the shop, the gateways stop working. A refused tunnel (407) is a
// proxy failure; a tunnel closed without an answer carries none of the proxy-failure marks, so the
// lookup reports it as a failed query.
struct AfterProbe {
    // What both gateways switch to as soon as the probe reaches the shop; until then they forward.
    fakes::FakeProxy::Mode mode;
    const char* error;  // ends in "*": a prefix
};

// How a case shows in test listings.
void PrintTo(const AfterProbe& c, std::ostream* out) {
    *out << (c.mode == fakes::FakeProxy::Mode::Refuse407 ? "Refuse407" : "Close");
}

// The search mode is not a parameter here, so these cases run with the service's default.
class ProxyFailingAfterProbe : public IsbnE2E, public ::testing::WithParamInterface<AfterProbe> {};

TEST_P(ProxyFailingAfterProbe, FailsTheLookupAfterTheReceipt) {
    useGateways();
    shop_.on("/", fakes::Responder([this](const fakes::RecordedRequest&) {
                 // The switch is made inside the shop's answer, so the probe's own tunnel is
                 // already open and succeeds, while tunnels opened afterwards meet the new mode.
                 // Doing it from the test body would race with the lookup. Both gateways change
                 // because either may have been chosen.
                 gatewayA_->setMode(GetParam().mode);
                 gatewayB_->setMode(GetParam().mode);
                 return reply(200, "shop");
             }));
    startService(environment_);
    auto response = get(kGatewayQuery);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 500);
    std::string error = Json::parse(response->body)["error"];
    std::string expected = GetParam().error;
    // The star marks a text whose end varies. For "查询请求失败: [*" the star is cut off and the error
    // need only start with "查询请求失败: ["; without a star the whole text has to match.
    if (expected.ends_with("*")) {
        EXPECT_TRUE(error.starts_with(expected.substr(0, expected.size() - 1))) << error;
    } else {
        EXPECT_EQ(error, expected);
    }
    // One probe in total: after the failure the service does not go back to choose another proxy.
    EXPECT_EQ(shop_.requests().size(), 1u);
    EXPECT_TRUE(search_.requests().empty());
    EXPECT_TRUE(service_->waitForStderr("收到请求 - 商品ID: 9787020002207"));
    // The log has to carry the same text as the answer, so it is built from the received error,
    // including the part a prefix case leaves open.
    EXPECT_TRUE(service_->waitForStderr("获取商品模板失败: " + error));
}

// The test names come from PrintTo, giving Refuse407 and Close. Its output therefore has to stay
// within letters, digits and underscores and differ between cases.
INSTANTIATE_TEST_SUITE_P(
    Modes, ProxyFailingAfterProbe,
    ::testing::Values(AfterProbe{fakes::FakeProxy::Mode::Refuse407, "代理连接失败"},
                      AfterProbe{fakes::FakeProxy::Mode::Close, "查询请求失败: [*"}),
    ::testing::PrintToStringParamName());

// The password has only letters and digits, so URL encoding leaves it unchanged and one search
// finds it in either form. The gateways refuse, which sends the request down the failure path,
// where a message could quote the proxy address.
TEST_F(IsbnE2E, ThePasswordInTheQueryIsNeverLogged) {
    useGateways(fakes::FakeProxy::Mode::Refuse407);
    startService(environment_);
    auto response =
        get("/api/outGetImageByIsbn?token=tok&isbn=1&proxyType=CALF_ELEPHANT_PROXY"
            "&username=user&password=Zq9secretZq9");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 500);
    EXPECT_EQ(response->body.find("Zq9secretZq9"), std::string::npos);
    EXPECT_EQ(service_->stderrText().find("Zq9secretZq9"), std::string::npos)
        << service_->stderrText();
    EXPECT_EQ(service_->stdoutText().find("Zq9secretZq9"), std::string::npos);
}

// With the cache on, a found book is answered again byte for byte without a proxy or a search.
TEST_F(IsbnE2E, TheCacheAnswersAFoundBookAgainWithoutAnyExchange) {
    useGateways();
    environment_["QIMO_ISBN_CACHE_TTL"] = "600";
    // Counters and status are read from a second listener on its own port, apart from the public
    // one.
    const std::uint16_t admin = freePort();
    environment_["QIMO_ADMIN_ADDR"] = "127.0.0.1:" + std::to_string(admin);
    startService(environment_);

    auto first = get(kGatewayQuery);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200) << first->body;
    // Totals are noted once the first answer is in. What the second request must not do is raise
    // them, whatever the first one needed.
    const std::size_t searches =
        search_.requests(kLibraryPath).size() + search_.requests(kProductPath).size();
    const std::size_t viaGateways = gatewayRequests();

    // The account is not used on a hit, so not checked either.
    auto second = get(
        "/api/outGetImageByIsbn?token=other&isbn=9787020002207&proxyType=CALF_ELEPHANT_PROXY&username=x&password=y");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 200);
    EXPECT_EQ(second->body, first->body);
    EXPECT_EQ(second->header("Content-Type"), "application/json");
    EXPECT_EQ(search_.requests(kLibraryPath).size() + search_.requests(kProductPath).size(),
              searches);
    EXPECT_EQ(gatewayRequests(), viaGateways);

    // An unknown proxy type fails as always, cached book or not.
    auto unknown = get("/api/outGetImageByIsbn?token=t&isbn=9787020002207&proxyType=NONE");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 500);
    EXPECT_EQ(unknown->body, "{\"error\":\"不支持的代理类型: NONE\",\"success\":false}\n");

    auto metrics = testhttp::request(admin, "GET", "/metrics");
    ASSERT_TRUE(metrics);
    // Three requests were made, yet only one hit and one miss are counted: the first missed, the
    // second hit, and the unknown proxy type was refused without touching either counter.
    for (const char* line : {"qimo_isbn_cache_hits_total 1", "qimo_isbn_cache_misses_total 1",
                             "qimo_isbn_cache_entries 1"}) {
        EXPECT_NE(metrics->body.find(line), std::string::npos) << line;
    }
    auto status = testhttp::request(admin, "GET", "/status.json");
    ASSERT_TRUE(status);
    Json document = Json::parse(status->body);
    EXPECT_EQ(document["isbnCache"]["hits"], 1);
    EXPECT_EQ(document["isbnCache"]["entries"], 1);
    // The size kept for an entry covers more than the body, so it has to be strictly greater.
    EXPECT_GT(document["isbnCache"]["bytes"].get<std::size_t>(), first->body.size());
}

// An ISBN of another shape is answered as always, the same bytes, but never kept; one written
// with hyphens is kept as written.
TEST_F(IsbnE2E, OnlyIsbnShapedKeysAreKept) {
    useGateways();
    environment_["QIMO_ISBN_CACHE_TTL"] = "600";
    startService(environment_);
    struct Case {
        std::string isbn;
        std::size_t librarySearches;  // for two requests one after the other
    };
    // The hyphenated ISBN is kept, so its second request costs no search: 1. The 14 digits and the
    // 200 nines are looked up both times: 2 each.
    const Case cases[] = {
        {"978-7-02-000220-7", 1}, {"97870200022070", 2}, {std::string(200, '9'), 2}};
    for (const Case& c : cases) {
        // The fake's log grows over all cases, so each case counts from where the previous one
        // ended.
        const std::size_t before = search_.requests(kLibraryPath).size();
        std::string body;
        for (int i = 0; i < 2; ++i) {
            auto response = get("/api/outGetImageByIsbn?token=tok&isbn=" + c.isbn +
                                "&proxyType=CALF_ELEPHANT_PROXY&username=user&password=p%40ss%3Aw");
            ASSERT_TRUE(response);
            EXPECT_EQ(response->status, 200) << c.isbn;
            // The first body is the reference for the second. This holds for kept and unkept keys
            // alike, so a caller cannot tell from the bytes whether the cache answered.
            if (i == 0) body = response->body;
            EXPECT_EQ(response->body, body) << c.isbn;
        }
        EXPECT_EQ(search_.requests(kLibraryPath).size() - before, c.librarySearches) << c.isbn;
    }
}

// Simultaneous requests for one ISBN make one lookup between them.
TEST_F(IsbnE2E, SimultaneousRequestsForOneIsbnShareOneLookup) {
    useGateways();
    fakes::ScriptedResponse slowLibrary = reply(200, kLibraryAnswer);
    // Keeps the first lookup open for 400 ms, so that the other requests arrive while it is still
    // running.
    slowLibrary.delay = std::chrono::milliseconds(400);
    search_.on(kLibraryPath, slowLibrary);
    environment_["QIMO_ISBN_CACHE_TTL"] = "600";
    startService(environment_);

    constexpr int kRequests = 20;
    std::vector<std::unique_ptr<testhttp::RawConnection>> clients;
    for (int i = 0; i < kRequests; ++i) {
        // Each request has its own connection, and all 20 are sent before any answer is read.
        // Reading inside this loop would make them run one after the other, with nothing to share.
        clients.push_back(std::make_unique<testhttp::RawConnection>(port_));
        clients.back()->send(testhttp::requestText("GET", kGatewayQuery));
    }
    std::string body;
    for (auto& client : clients) {
        auto response = client->readResponse();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
        if (body.empty()) body = response->body;
        EXPECT_EQ(response->body, body);
    }
    EXPECT_EQ(search_.requests(kLibraryPath).size(), 1u);
    EXPECT_EQ(search_.requests(kProductPath).size(), 1u);
    // The counts alone do not prove sharing, because a late request served from the cache would
    // also leave them at 1. The log line shows that requests really joined a running lookup.
    EXPECT_TRUE(service_->waitForStderr("的查询合并"));
}

// "Nothing found" is kept only for its own time, and only when one is set.
TEST_F(IsbnE2E, NothingFoundIsKeptOnlyWhenANegativeTimeIsSet) {
    useGateways();
    search_.on(
        kProductPath,
        reply(
            200,
            R"({"status":1,"errType":"","message":"","systemTime":0,"data":{"itemResponse":{"total":0,"list":[]}}})"));
    struct Case {
        const char* negativeTtl;
        std::size_t librarySearches;  // after two requests
    };
    // With "0" both requests search, giving 2; with "60" the second is answered from the cache,
    // giving 1. The time for found books is 600 in both, so it does not decide how long an empty
    // result is kept.
    for (Case c : {Case{"0", 2}, Case{"60", 1}}) {
        environment_["QIMO_ISBN_CACHE_TTL"] = "600";
        environment_["QIMO_ISBN_CACHE_NEGATIVE_TTL"] = c.negativeTtl;
        // The setting is passed at the start, so each case starts the service anew, on a fresh
        // port. The fakes and their logs carry on, hence the count taken below.
        environment_["QIMO_PORT"] = std::to_string(freePort());
        startService(environment_);
        const std::size_t before = search_.requests(kLibraryPath).size();
        for (int i = 0; i < 2; ++i) {
            auto response = get(kGatewayQuery);
            ASSERT_TRUE(response);
            // A kept "nothing found" is still a 500 with the same body, so only the number of
            // searches tells the two cases apart.
            EXPECT_EQ(response->status, 500);
            EXPECT_EQ(response->body, "{\"error\":\"查询失败，没有数据！\",\"success\":false}\n");
        }
        EXPECT_EQ(search_.requests(kLibraryPath).size() - before, c.librarySearches)
            << c.negativeTtl;
    }
}

// A lookup that fails for a reason of its own caller (a wrong gateway password, machine code or
// session token) must not reach a caller who asks for the same ISBN at the same time with
// parameters that work: each gets what it would have got alone. The failing step is slowed down,
// so the second caller always comes while the first one's lookup is under way.
struct OwnFailure {
    // Becomes the test name through PrintTo, so it may hold only letters, digits and underscores.
    const char* name;
    const char* failing;  // A's query
    const char* working;  // B's query: the same ISBN
    const char* error;    // the start of A's error text
};

void PrintTo(const OwnFailure& c, std::ostream* out) { *out << c.name; }

// The parameter is a pair of queries that are sent to one running service at the same time.
class IsbnOwnFailure : public IsbnE2E, public ::testing::WithParamInterface<OwnFailure> {};

TEST_P(IsbnOwnFailure, ReachesOnlyTheCallersOfThatLookup) {
    // Applied to the gateways, the list and the library search, so that each of the failing steps
    // below takes long enough for B to arrive before A has failed.
    constexpr std::chrono::milliseconds kSlow{300};
    useGateways(fakes::FakeProxy::Mode::Forward, kSlow);
    // The list service knows one machine code, and the marketplace one session.
    fakes::FakeProxy listed;
    fakes::FakeHttpServer::Options plain;
    plain.tls = false;
    fakes::FakeHttpServer list(plain);
    // The wrong code is answered with status 200 and an error object, so the service has to find
    // the failure in the body. The proxy is captured by reference, which works because it is
    // declared before the list server and so outlives it.
    list.on(kListPath, fakes::Responder([&listed, kSlow](const fakes::RecordedRequest& request) {
                fakes::ScriptedResponse answer =
                    request.query.find("machine_code=m-good") != std::string::npos
                        ? reply(200, listed.hostPort() + "\n")
                        : reply(200, R"({"code":10001,"message":"机器码无效"})");
                answer.delay = kSlow;
                return answer;
            }));
    // The caller's token reaches the search as the PHPSESSID cookie. Only "tok" is accepted;
    // "expired" gets the 403 that A's third case expects.
    search_.on(kLibraryPath, fakes::Responder([kSlow](const fakes::RecordedRequest& request) {
                   fakes::ScriptedResponse answer = request.header("Cookie") == "PHPSESSID=tok"
                                                        ? reply(200, kLibraryAnswer)
                                                        : reply(403, "{}");
                   answer.delay = kSlow;
                   return answer;
               }));
    environment_["QIMO_PROXY_LIST_URL"] = list.baseUrl();
    environment_["QIMO_ISBN_CACHE_TTL"] = "600";
    const std::uint16_t admin = freePort();
    environment_["QIMO_ADMIN_ADDR"] = "127.0.0.1:" + std::to_string(admin);
    startService(environment_);

    testhttp::RawConnection a(port_);
    a.send(testhttp::requestText("GET", GetParam().failing));
    // A's lookup is under way once its proxy choice has reached a gateway or the list.
    for (int i = 0; i < 500 && gatewayRequests() + list.requests().size() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The wait above gives up after 500 rounds of 2 ms, about a second. If nothing was reached by
    // then the test stops here, since B would no longer be known to overlap with A.
    ASSERT_GT(gatewayRequests() + list.requests().size(), 0u);
    // B and B2 ask exactly the same: they share one lookup, and that is the only sharing.
    testhttp::RawConnection b(port_), b2(port_);
    b.send(testhttp::requestText("GET", GetParam().working));
    b2.send(testhttp::requestText("GET", GetParam().working));

    // All three requests are already under way, each on its own connection, so the order of
    // reading does not affect how they overlap.
    auto answerOfA = a.readResponse();
    auto answerOfB = b.readResponse();
    auto answerOfB2 = b2.readResponse();
    ASSERT_TRUE(answerOfA && answerOfB && answerOfB2);
    EXPECT_EQ(answerOfA->status, 500) << answerOfA->body;
    const std::string error = Json::parse(answerOfA->body)["error"];
    EXPECT_TRUE(error.starts_with(GetParam().error)) << error;
    EXPECT_EQ(answerOfB->status, 200) << answerOfB->body;
    EXPECT_EQ(Json::parse(answerOfB->body)["data"]["book_name"], "红楼梦") << answerOfB->body;
    EXPECT_EQ(answerOfB2->body, answerOfB->body);

    // One request was joined: B2 to B. A joined nobody and nobody joined A. All three count as
    // misses, the joined one included. The line feed in the searched text keeps 1 from matching 10
    // or 12.
    auto metrics = testhttp::request(admin, "GET", "/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_NE(metrics->body.find("qimo_isbn_lookups_coalesced_total 1\n"), std::string::npos)
        << metrics->body;
    EXPECT_NE(metrics->body.find("qimo_isbn_cache_misses_total 3\n"), std::string::npos);
}

// In each case A and B differ in a single parameter: the password, the machine code or the token.
// The first two fail while a proxy is chosen, the third only at the library search. The machine
// code's error is put together from the list's message and its code 10001.
INSTANTIATE_TEST_SUITE_P(
    Parameters, IsbnOwnFailure,
    ::testing::Values(OwnFailure{"GatewayPassword",
                                 "/api/outGetImageByIsbn?token=tok&isbn=9787020002207"
                                 "&proxyType=CALF_ELEPHANT_PROXY&username=user&password=wrong",
                                 kGatewayQuery, "所有可用的小象代理服务器都检测失败"},
                      OwnFailure{
                          "MachineCode",
                          "/api/outGetImageByIsbn?token=tok&isbn=9787020002207&proxyType=TAIL_PROXY"
                          "&machineCode=m-bad",
                          "/api/outGetImageByIsbn?token=tok&isbn=9787020002207&proxyType=TAIL_PROXY"
                          "&machineCode=m-good",
                          "获取代理失败: 机器码无效 (错误码: 10001)"},
                      OwnFailure{"SessionToken",
                                 "/api/outGetImageByIsbn?token=expired&isbn=9787020002207"
                                 "&proxyType=CALF_ELEPHANT_PROXY&username=user&password=p%40ss%3Aw",
                                 kGatewayQuery, "HTTP错误: 403"}),
    ::testing::PrintToStringParamName());

}  // namespace
}  // namespace qimo::e2e

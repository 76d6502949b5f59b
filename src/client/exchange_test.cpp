/*
 * Runs runExchange end to end against local fake servers and proxies, then checks both the
 * ExchangeResult it returns and the requests the fakes recorded. A typical test scripts a path on
 * a FakeHttpServer, calls get(), which blocks until the exchange is over, and then reads the
 * errors, the status and body, and the traffic. Failures arrive as texts in result.errors, so the
 * number of entries is asserted before one is read. Connection and request counts matter as much
 * as results: zero connections shows that an input was refused locally, and one connection per
 * request shows that none was reused. The fakes speak TLS unless told otherwise, so the test CA
 * has to be in place before the first exchange.
 */
#include "client/exchange.hpp"

#include <cstdlib>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fakes.hpp"
#include "fakes/tiny_proxy.hpp"
#include "fakes/tls_front.hpp"
#include "support/run_sync.hpp"
#include "support/upstream_errors.hpp"

// GCC 12 warns about members left out of a designated initializer even when they have default
// member initializers; the scripted responses below rely on those defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qimo {
namespace {

using namespace std::chrono_literals;
using fakes::BlackholeListener;
using fakes::FakeHttpServer;
using fakes::FakeProxy;
using fakes::HeaderList;
using fakes::RecordedRequest;
using fakes::ScriptedResponse;
using ::testing::HasSubstr;
using ::testing::Not;

// The test CA must be in SSL_CERT_FILE before the first exchange builds the trust store.
class TestCaEnvironment : public ::testing::Environment {
  public:
    // GoogleTest calls this before it starts the first test, which puts it ahead of any get()
    // below.
    void SetUp() override { fakes::testCa(); }
};
// Registration happens during static initialisation, because GoogleTest wants environments added
// before RUN_ALL_TESTS. GoogleTest owns the object from here on and deletes it, so nothing else
// may. The pointer is kept only to give the call a place at namespace scope.
[[maybe_unused]] const auto* const kTestCa =
    ::testing::AddGlobalTestEnvironment(new TestCaEnvironment);

// An empty proxy means a direct connection. Tests that need a size limit or pinned addresses build
// the ExchangeRequest themselves, since this helper leaves those members at their defaults.
ExchangeResult get(const std::string& url, const std::string& proxy = "",
                   std::chrono::milliseconds timeout = 10s, Headers headers = {}) {
    // The first four members are filled by position, so this line depends on their order in
    // ExchangeRequest: url, headers, proxy, timeout.
    return qimo::testing::runSync(
        runExchange(ExchangeRequest{url, std::move(headers), proxy, timeout}));
}

// A header line exactly as named on the wire, or nullopt.
std::optional<std::string> sentHeader(const RecordedRequest& request, std::string_view name) {
    // The comparison is case-sensitive, so a header sent as "user-agent" is not found under
    // "User-Agent". With duplicates the first one wins, which is why callers also check
    // headerCount().
    for (const auto& [n, v] : request.headers) {
        if (n == name) return v;
    }
    // An absent header stays distinct from one sent with an empty value, which would return "".
    return std::nullopt;
}

// Letters and digits only, so the text looks the same in a percent-encoded URL and in the decoded
// password. One substring search therefore finds it in either form.
constexpr const char* kSecret = "s3cret";
std::string proxyWithCredentials(const std::string& hostPort) {
    // The "@" and the blank have to be escaped: a raw "@" would be taken for the end of the user
    // information. The client must undo the escapes before it builds the Basic credentials.
    return fmt::format("http://user:p%40ss%20{}@{}", kSecret, hostPort);  // "user" / "p@ss s3cret"
}
// The exact Proxy-Authorization value expected whenever the proxy address comes from
// proxyWithCredentials(). It is written out rather than computed, so a change to the user, the
// password or kSecret needs a change here too.
constexpr const char* kBasicCredentials = "Basic dXNlcjpwQHNzIHMzY3JldA==";

// Proxy errors name the proxy's address, and the address given by the caller carries the
// credentials. Both halves of the password are searched for separately, so a text that leaks only
// one of them fails as well.
void expectNoSecrets(const ExchangeResult& result) {
    for (const auto& error : result.errors) {
        EXPECT_THAT(error.text(), Not(HasSubstr(kSecret)));
        EXPECT_THAT(error.text(), Not(HasSubstr("p@ss")));
        EXPECT_THAT(error.text(), Not(HasSubstr("user:")));
    }
}

// ---- Success -------------------------------------------------------------------------------

TEST(Exchange, DirectAnswerWithStatusAsReceived) {
    FakeHttpServer server;
    server.on("/ok", ScriptedResponse{.status = 200, .body = R"({"a":1})"});
    server.on("/odd", ScriptedResponse{.status = 404, .reason = "Nope Not Here", .body = "gone"});
    // A 204 answer has no body by definition, so the client must finish without waiting for one.
    server.on("/empty", ScriptedResponse{.status = 204});

    auto ok = get(server.baseUrl() + "/ok");
    // ASSERT rather than EXPECT, here and below: after a failed exchange the remaining fields say
    // nothing useful, and the streamed error lines tell why it failed.
    ASSERT_TRUE(ok.errors.empty()) << qimo::testing::errorLines(ok);
    EXPECT_EQ(ok.statusCode, 200);
    EXPECT_EQ(ok.status, "200 OK");
    EXPECT_EQ(ok.body, R"({"a":1})");

    // Non-2xx is an answer, not an error; the reason phrase is the one on the wire.
    auto odd = get(server.baseUrl() + "/odd");
    ASSERT_TRUE(odd.errors.empty()) << qimo::testing::errorLines(odd);
    EXPECT_EQ(odd.statusCode, 404);
    EXPECT_EQ(odd.status, "404 Nope Not Here");
    EXPECT_EQ(odd.body, "gone");

    auto empty = get(server.baseUrl() + "/empty");
    ASSERT_TRUE(empty.errors.empty()) << qimo::testing::errorLines(empty);
    EXPECT_EQ(empty.status, "204 No Content");
    EXPECT_EQ(empty.body, "");
}

TEST(Exchange, PlainHttpTarget) {
    FakeHttpServer server(FakeHttpServer::Options{.tls = false});
    server.on("/p", ScriptedResponse{.body = "plain"});
    auto result = get(server.baseUrl() + "/p");
    ASSERT_TRUE(result.errors.empty()) << qimo::testing::errorLines(result);
    EXPECT_EQ(result.body, "plain");
}

TEST(Exchange, GzipBodyIsDecoded) {
    FakeHttpServer server;
    std::string body(5000, 'z');
    // The different ending shows that the last inflated bytes arrive too; a body of nothing but
    // "z" would hide where a cut happened.
    body += "end";
    server.on("/gz", ScriptedResponse{.body = body, .gzip = true});
    auto result = get(server.baseUrl() + "/gz");
    ASSERT_TRUE(result.errors.empty()) << qimo::testing::errorLines(result);
    EXPECT_EQ(result.body, body);
    ASSERT_EQ(server.requests("/gz").size(), 1u);
    // The test passes no headers, so this one comes from the client itself. That is also what
    // entitles it to decode the body without telling the caller.
    EXPECT_EQ(server.requests("/gz")[0].header("Accept-Encoding"), "gzip");
}

TEST(Exchange, QueryIsSentSortedAndFormEncoded) {
    struct Case {
        const char* query;
        const char* sent;
    };
    FakeHttpServer server;
    server.on("/q", ScriptedResponse{});
    // Keys are sorted, but values of one key keep their order: "b=x%20y&a=2&a=1" becomes
    // "a=2&a=1&b=x+y", with the blank rewritten as "+". In the last case "x=%zz" has a broken
    // escape and ";y=1" contains a semicolon; both pieces are dropped without an error and only
    // "k=v" goes out.
    for (const Case& c :
         {Case{"itemId=5&isClone=1&v=9", "isClone=1&itemId=5&v=9"},
          Case{"sortType=quality,sortType", "sortType=quality%2CsortType"},
          Case{"b=x%20y&a=2&a=1", "a=2&a=1&b=x+y"}, Case{"x=%zz&;y=1&k=v", "k=v"}}) {
        // The server is shared by the cases and keeps its record, so the count taken here lets the
        // test show that exactly one request was added and that back() is this case's.
        auto before = server.requests("/q").size();
        auto result = get(fmt::format("{}/q?{}", server.baseUrl(), c.query));
        ASSERT_TRUE(result.errors.empty()) << qimo::testing::errorLines(result);
        auto requests = server.requests("/q");
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().query, c.sent) << c.query;
    }
}

TEST(Exchange, HeadersAsReceived) {
    struct Case {
        const char* name;
        Headers headers;
        const char* userAgent;
        // nullopt means the header must not be sent at all, which the headerCount check below
        // turns into an expected count of 0.
        std::optional<std::string> accept;
    };
    FakeHttpServer server;
    server.on("/h", ScriptedResponse{});
    // The caller's names are partly lower case and one is given twice in different case. On the
    // wire they appear in canonical form, and the later value replaces the earlier: "X-Custom:
    // one" and "x-custom: two" leave as the single line "X-Custom: two".
    const std::vector<Case> cases = {
        {"no caller headers", {}, "qimo-api/1.0", std::nullopt},
        {"caller headers",
         {{"user-agent", "UA/1"},
          {"accept", "application/json"},
          {"accept-language", "zh-CN"},
          {"X-Custom", "one"},
          {"x-custom", "two"}},
         "UA/1",
         "application/json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto before = server.requests("/h").size();
        auto result = get(server.baseUrl() + "/h", "", 10s, c.headers);
        ASSERT_TRUE(result.errors.empty()) << qimo::testing::errorLines(result);
        auto requests = server.requests("/h");
        ASSERT_EQ(requests.size(), before + 1);
        const RecordedRequest& got = requests.back();
        EXPECT_EQ(got.method, "GET");
        // Sent even though a GET has no body and neither case supplies it, so it is a default of
        // the client.
        EXPECT_EQ(sentHeader(got, "Content-Type"), "application/json");
        EXPECT_EQ(sentHeader(got, "Accept-Encoding"), "gzip");
        EXPECT_EQ(sentHeader(got, "Connection"), "close");
        EXPECT_EQ(sentHeader(got, "User-Agent"), c.userAgent);
        EXPECT_EQ(sentHeader(got, "Accept"), c.accept);
        EXPECT_EQ(got.headerCount("User-Agent"), 1u);
        EXPECT_EQ(got.headerCount("Accept"), c.accept ? 1u : 0u);
        // Only the second case sets accept, so this also selects the case whose other caller
        // headers can be checked.
        if (c.accept) {
            EXPECT_EQ(sentHeader(got, "Accept-Language"), "zh-CN");
            EXPECT_EQ(sentHeader(got, "X-Custom"), "two");
            EXPECT_EQ(got.headerCount("X-Custom"), 1u);
        }
    }
}

TEST(Exchange, EveryExchangeUsesItsOwnConnection) {
    FakeHttpServer server;
    server.on("/c", ScriptedResponse{});
    // A client that kept connections open would reach the server over one connection here; three
    // exchanges must show up as three.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(get(server.baseUrl() + "/c").errors.empty());
    EXPECT_EQ(server.connectionsAccepted(), 3u);
}

// ---- The response size limit ----------------------------------------------------------------

TEST(Exchange, ResponseSizeLimit) {
    struct Case {
        const char* name;
        std::string body;
        bool gzip;
        HeaderList headers;
        std::uint64_t limit;
        // For a failing case this is the word the error text uses for the part that grew too
        // large.
        const char* failure;  // nullptr: the answer arrives whole
    };
    const std::string big(4000, 'h');
    // The limit applies to the decoded body: 2 MiB of "z" compress to a few kilobytes, far below
    // 100000, and still fail. Headers are held to the same number but are not added to the body,
    // since a body of exactly 1000 bytes passes with a limit of 1000. In the last case the body
    // has 5 bytes, so only the 4000-byte header can break the limit of 2000.
    const std::vector<Case> cases = {
        {"body at the limit", std::string(1000, 'b'), false, {}, 1000, nullptr},
        {"gzip body inflating to the limit", std::string(100000, 'z'), true, {}, 100000, nullptr},
        {"body one byte over", std::string(1001, 'b'), false, {}, 1000, "body"},
        {"large body far over", std::string(8 << 20, 'b'), false, {}, 1000, "body"},
        {"gzip body inflating past the limit", std::string(2 << 20, 'z'), true, {}, 100000, "body"},
        {"headers over the limit", "small", false, {{"X-Padding", big}}, 2000, "headers"},
    };
    FakeHttpServer server;
    FakeProxy proxy;
    for (const Case& c : cases) {
        // Each case runs directly and then through a tunnel, because the limit has to hold on both
        // paths.
        for (bool viaProxy : {false, true}) {
            SCOPED_TRACE(fmt::format("{}{}", c.name, viaProxy ? " through a proxy" : ""));
            // Scripts the same path again on every pass, so the answer served is the one of the
            // current case.
            server.on("/size",
                      ScriptedResponse{.headers = c.headers, .body = c.body, .gzip = c.gzip});
            // Built by hand because get() has no parameter for maxResponseBytes.
            ExchangeRequest request{.url = server.baseUrl() + "/size",
                                    .proxy = viaProxy ? proxy.url() : std::string(),
                                    .timeout = 20s,
                                    .maxResponseBytes = c.limit};
            auto result = qimo::testing::runSync(runExchange(request));
            if (c.failure == nullptr) {
                ASSERT_TRUE(result.errors.empty()) << qimo::testing::errorLines(result);
                EXPECT_EQ(result.body, c.body);
                continue;
            }
            ASSERT_EQ(result.errors.size(), 1u) << qimo::testing::errorLines(result);
            EXPECT_EQ(result.errors[0].text(),
                      fmt::format("Get \"{}/size\": response {} larger than {} bytes",
                                  server.baseUrl(), c.failure, c.limit));
            // A status line had already arrived in the body cases, yet the result carries neither
            // it nor the part of the body read so far. A caller never sees half an answer.
            EXPECT_EQ(result.statusCode, 0);
            EXPECT_EQ(result.body, "");
        }
    }
    // Every connection was closed by the client, the stopped ones included.
    const auto end = std::chrono::steady_clock::now() + 20s;
    // The proxy may notice a closed connection a little after runExchange has returned, so the
    // count is polled with an upper bound instead of being read once.
    while (proxy.connectionsCurrent() != 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(proxy.connectionsCurrent(), 0u);
    // Only the second pass of each case uses the proxy, and each opens one connection: six cases,
    // six connections.
    EXPECT_EQ(proxy.connectionsTotal(), cases.size());
}

// ---- Refused before anything is sent --------------------------------------------------------

TEST(Exchange, BareProxyAddressFailsAloneAndSendsNothing) {
    FakeHttpServer server;
    server.on("/x", ScriptedResponse{});
    FakeProxy proxy;
    auto result = get(server.baseUrl() + "/x", proxy.hostPort());  // "127.0.0.1:PORT", no scheme
    ASSERT_EQ(result.errors.size(), 1u) << qimo::testing::errorLines(result);
    EXPECT_THAT(result.errors[0].text(), HasSubstr("parse proxy address"));
    EXPECT_EQ(result.statusCode, 0);
    // The address is rejected before anything is dialled, and the client does not fall back to a
    // direct connection, which would have reached the server.
    EXPECT_EQ(proxy.connectionsTotal(), 0u);
    EXPECT_EQ(server.connectionsAccepted(), 0u);
}

TEST(Exchange, RefusedInputsSendNothing) {
    struct Case {
        const char* name;
        std::string url;
        Headers headers;
        const char* text;
    };
    FakeHttpServer server;
    server.on("/x", ScriptedResponse{});
    // Port 99999 is above 65535, so that URL already fails to parse. In the cookie case the CR LF
    // would end the Cookie line and let the rest go out as a header of its own, so the value is
    // refused rather than altered.
    const std::vector<Case> cases = {
        {"bad url", "https://127.0.0.1:99999/x", {}, "parse \"https://127.0.0.1:99999/x\""},
        {"other scheme", "ftp://127.0.0.1/x", {}, "unsupported protocol scheme \"ftp\""},
        {"cookie with CRLF",
         server.baseUrl() + "/x",
         {{"Cookie", "PHPSESSID=tok\r\nX-Injected: 1"}},
         "invalid value for header \"Cookie\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = get(c.url, "", 10s, c.headers);
        ASSERT_EQ(result.errors.size(), 1u) << qimo::testing::errorLines(result);
        EXPECT_THAT(result.errors[0].text(), HasSubstr(c.text));
        // The error names the header but must not quote its value, since a cookie is often a
        // session token. The check runs for every case, though only the last one contains the
        // token.
        EXPECT_THAT(result.errors[0].text(), Not(HasSubstr("tok")));
    }
    EXPECT_EQ(server.connectionsAccepted(), 0u);
}

// ---- Proxies --------------------------------------------------------------------------------

TEST(Exchange, HttpsThroughProxyTunnelsWithBasicCredentials) {
    FakeHttpServer server;
    server.on("/t", ScriptedResponse{.body = "tunnelled"});
    // The proxy is given the decoded form of what proxyWithCredentials() writes into the URL. If
    // the client sent the escapes undecoded, the proxy would answer 407.
    FakeProxy proxy(FakeProxy::Options{.credentials = std::pair<std::string, std::string>{
                                           "user", std::string("p@ss ") + kSecret}});
    auto result = get(server.baseUrl() + "/t", proxyWithCredentials(proxy.hostPort()), 10s,
                      {{"Cookie", "PHPSESSID=tok"}});
    ASSERT_TRUE(result.errors.empty()) << qimo::testing::errorLines(result);
    EXPECT_EQ(result.body, "tunnelled");

    auto seen = proxy.requests();
    // Only the CONNECT is visible to the proxy; the GET travels inside the TLS session with the
    // target.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "CONNECT");
    EXPECT_EQ(seen[0].target, server.hostPort());
    EXPECT_EQ(seen[0].header("Proxy-Authorization"), kBasicCredentials);
    EXPECT_EQ(seen[0].headerCount("Cookie"), 0u);  // caller headers are for the target only

    auto got = server.requests("/t");
    ASSERT_EQ(got.size(), 1u);
    // The reverse of the check above: the proxy's credentials end at the proxy and are not
    // repeated inside the tunnel.
    EXPECT_EQ(got[0].headerCount("Proxy-Authorization"), 0u);
    EXPECT_EQ(got[0].header("Cookie"), "PHPSESSID=tok");
}

TEST(Exchange, PlainHttpThroughProxyIsForwardedInAbsoluteForm) {
    FakeHttpServer server(FakeHttpServer::Options{.tls = false});
    server.on("/f", ScriptedResponse{.body = "forwarded"});
    FakeProxy proxy(FakeProxy::Options{.credentials = std::pair<std::string, std::string>{
                                           "user", std::string("p@ss ") + kSecret}});
    auto result = get(server.baseUrl() + "/f?b=2&a=1", proxyWithCredentials(proxy.hostPort()));
    ASSERT_TRUE(result.errors.empty()) << qimo::testing::errorLines(result);
    EXPECT_EQ(result.body, "forwarded");
    auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    // Without a tunnel the proxy needs the whole URL to know where to forward the request. The
    // query is put in order before that, so "b=2&a=1" arrives as "a=1&b=2" on this path too.
    EXPECT_EQ(seen[0].target, server.baseUrl() + "/f?a=1&b=2");
    EXPECT_EQ(seen[0].header("Proxy-Authorization"), kBasicCredentials);
}

TEST(Exchange, ProxyRefusingTheTunnelWith407) {
    FakeHttpServer server;
    server.on("/x", ScriptedResponse{});
    // Two roads to the same answer: this proxy refuses whatever it is sent, the next one because
    // the credentials do not match its own.
    FakeProxy refusing(FakeProxy::Options{.mode = FakeProxy::Mode::Refuse407});
    FakeProxy wrongCredentials(FakeProxy::Options{
        .credentials = std::pair<std::string, std::string>{"other", "password"}});
    for (FakeProxy* proxy : {&refusing, &wrongCredentials}) {
        auto result = get(server.baseUrl() + "/x", proxyWithCredentials(proxy->hostPort()));
        ASSERT_EQ(result.errors.size(), 1u) << qimo::testing::errorLines(result);
        EXPECT_THAT(result.errors[0].text(), HasSubstr("Proxy Authentication Required"));
        EXPECT_THAT(result.errors[0].text(), HasSubstr(proxy->hostPort()));
        // That prefix belongs to failures in reaching the proxy, over TCP or TLS. Here the proxy
        // was reached and gave an answer, so the text must not claim otherwise.
        EXPECT_THAT(result.errors[0].text(), Not(HasSubstr("proxyconnect tcp")));
        expectNoSecrets(result);
    }
    // A refused tunnel must not lead to a direct attempt at the target.
    EXPECT_EQ(server.connectionsAccepted(), 0u);
}

TEST(Exchange, ProxyClosingAtOnceIsOneError) {
    FakeHttpServer server;
    server.on("/x", ScriptedResponse{});
    FakeProxy proxy(FakeProxy::Options{.mode = FakeProxy::Mode::Close});
    auto result = get(server.baseUrl() + "/x", proxy.url());
    // The TCP connect succeeded, so there is no separate connect error in front, unlike in
    // ConnectFailuresGiveTwoEntries.
    ASSERT_EQ(result.errors.size(), 1u) << qimo::testing::errorLines(result);
    EXPECT_THAT(result.errors[0].text(), HasSubstr(server.baseUrl() + "/x"));
}

// A real proxy program as a second opinion on CONNECT, absolute-form requests and Basic auth.
TEST(Exchange, ThroughTinyproxyWithBasicAuth) {
    if (fakes::TinyProxy::programPath().empty()) GTEST_SKIP() << "tinyproxy is not installed";
    fakes::TinyProxy::Options options;
    // tinyproxy's configuration takes only letters, digits and "-._" in the password.
    options.credentials =
        std::pair<std::string, std::string>{"user", std::string("pass-") + kSecret};
    fakes::TinyProxy proxy(options);
    ASSERT_TRUE(proxy.running()) << proxy.error();
    // This password needs no escaping, so it can stand in the URL as it is.
    const std::string address = fmt::format("http://user:pass-{}@{}", kSecret, proxy.hostPort());

    FakeHttpServer https;
    FakeHttpServer http(FakeHttpServer::Options{.tls = false});
    https.on("/tp", ScriptedResponse{.body = "via tinyproxy (tls)"});
    http.on("/tp", ScriptedResponse{.body = "via tinyproxy"});

    auto tunnelled = get(https.baseUrl() + "/tp", address);
    // The proxy is a separate program, so its log is added to the message; the client's error
    // alone may not tell why it refused.
    ASSERT_TRUE(tunnelled.errors.empty()) << qimo::testing::errorLines(tunnelled) << "\n"
                                          << proxy.log();
    EXPECT_EQ(tunnelled.body, "via tinyproxy (tls)");
    auto forwarded = get(http.baseUrl() + "/tp", address);
    ASSERT_TRUE(forwarded.errors.empty()) << qimo::testing::errorLines(forwarded) << "\n"
                                          << proxy.log();
    EXPECT_EQ(forwarded.body, "via tinyproxy");
    EXPECT_EQ(https.requests("/tp").size(), 1u);
    EXPECT_EQ(http.requests("/tp").size(), 1u);

    // Without the password tinyproxy refuses the tunnel.
    auto refused = get(https.baseUrl() + "/tp", proxy.url());
    ASSERT_EQ(refused.errors.size(), 1u) << qimo::testing::errorLines(refused);
    EXPECT_THAT(refused.errors[0].text(), HasSubstr("Proxy Authentication Required"));
    // Still one, from the successful exchange above: the refused one never got through to the
    // target.
    EXPECT_EQ(https.requests("/tp").size(), 1u);
}

// ---- Connect failures: the connect error, then the request error -----------------------------

TEST(Exchange, ConnectFailuresGiveTwoEntries) {
    struct Case {
        const char* name;
        bool viaProxy;
        bool blackhole;  // a connect that hangs instead of being refused
        // Text that must appear in the connect error: a refused connect and one that runs out of
        // time are reported differently.
        const char* marker;
    };
    // A working target, so that in the proxied cases nothing but the proxy can be at fault. It
    // must stay untouched even then.
    FakeHttpServer server;
    server.on("/x", ScriptedResponse{});
    BlackholeListener blackhole;
    const std::string refusedHostPort = fmt::format("127.0.0.1:{}", fakes::closedPort());
    for (const Case& c : {Case{"target refused", false, false, "connection refused"},
                          Case{"proxy refused", true, false, "connection refused"},
                          Case{"target connect timeout", false, true, "timeout"},
                          Case{"proxy connect timeout", true, true, "timeout"}}) {
        SCOPED_TRACE(c.name);
        const std::string dead = c.blackhole ? blackhole.hostPort() : refusedHostPort;
        // The query is given out of order on purpose: the error quotes the URL as it would be
        // sent, so "?b=2&a=1" is expected back as "?a=1&b=2" in shownUrl.
        const std::string url = c.viaProxy ? server.baseUrl() + "/x?b=2&a=1"
                                           : fmt::format("https://{}/x?b=2&a=1", dead);
        const std::string shownUrl = c.viaProxy ? server.baseUrl() + "/x?a=1&b=2"
                                                : fmt::format("https://{}/x?a=1&b=2", dead);
        // The timeout decides how long the two hanging cases take; the refused ones return without
        // using it up.
        auto result = get(url, c.viaProxy ? proxyWithCredentials(dead) : std::string(), 1500ms);
        ASSERT_EQ(result.errors.size(), 2u) << qimo::testing::errorLines(result);
        const std::string& connect = result.errors[0].text();
        const std::string& request = result.errors[1].text();
        EXPECT_THAT(connect, HasSubstr(c.marker));
        EXPECT_THAT(connect, HasSubstr("dial tcp " + dead));
        // Comparing two booleans checks both directions: the prefix must be there through a proxy
        // and must be missing without one.
        EXPECT_EQ(connect.find("proxyconnect tcp") != std::string::npos, c.viaProxy) << connect;
        // The second entry is the first one in full, with the method and URL in front, so a reader
        // of either alone still gets the cause.
        EXPECT_EQ(request, fmt::format("Get \"{}\": {}", shownUrl, connect));
        EXPECT_EQ(result.statusCode, 0);
        expectNoSecrets(result);
    }
    EXPECT_EQ(server.connectionsAccepted(), 0u);
}

// Runs the exchange in a child process whose descriptor table is full, so that no socket can be
// made; returns the error texts, one a line.
std::string exchangeWithoutDescriptors(const ExchangeRequest& request) {
    // Called in the parent, so that whatever it prepares is inherited by the child, which will
    // have no descriptor left for opening files.
    initExchange();
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t child = ::fork();
    // The child must leave through _exit at the end of this block. Returning would carry on with
    // the test run in a second process, and a normal exit would run the parent's exit handlers and
    // flush its buffered output again.
    if (child == 0) {
        ::close(channel[0]);
        boost::asio::io_context io(1);
        const boost::asio::steady_timer reactor(io);  // the reactor's descriptors exist already
        // Stays as it is only if the completion handler never runs, so a stuck exchange shows up
        // as a distinct text.
        std::string out = "no result";
        // This only queues the coroutine. No part of the exchange runs before io.run(), by which
        // time the table has been filled.
        boost::asio::co_spawn(io, runExchange(request),
                              [&out](std::exception_ptr error, ExchangeResult result) {
                                  out.clear();
                                  if (error) out = "exception";
                                  for (const auto& e : result.errors) out += e.text() + "\n";
                              });
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        // At most 256 keeps the loop below short where the limit is large, and the min avoids
        // raising one that is already lower. Only the child is affected.
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        // Each copy of the pipe's end takes the lowest free number, until the call fails because
        // none is left. The pipe itself was open before, so the result can still be written
        // through it.
        while (::fcntl(channel[1], F_DUPFD_CLOEXEC, 0) >= 0) {
        }
        io.run();
        const char* data = out.data();
        std::size_t left = out.size();
        // A write may take only part of the data, so the rest is offered again until it is gone or
        // the write fails.
        while (left > 0) {
            const ssize_t written = ::write(channel[1], data, left);
            if (written <= 0) break;
            data += written;
            left -= static_cast<std::size_t>(written);
        }
        ::_exit(0);
    }
    ::close(channel[1]);
    // The parent gave up its own write end just above; while any process holds one, read would
    // block instead of returning 0. The child's many copies disappear when it exits.
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(channel[0]);
    // The wait comes after the reading: a child blocked on a full pipe would never exit, and both
    // processes would wait for each other. It also keeps the child from remaining as a zombie.
    int status = 0;
    ::waitpid(child, &status, 0);
    return text;
}

TEST(Exchange, SocketThatCannotBeMadeKeepsTheSystemsReason) {
#if defined(__SANITIZE_ADDRESS__)
    // UBSan's vptr check opens a pipe to read memory: with no descriptor left it reports false
    // errors inside Asio before the exchange runs.
    GTEST_SKIP() << "needs descriptors the sanitizer runtime would take";
#endif
    struct Case {
        const char* name;
        bool viaProxy;
    };
    // Nothing listens on this port, so if a socket could be made after all, the text would say
    // "connection refused" and the comparison would fail.
    const std::string dead = fmt::format("127.0.0.1:{}", fakes::closedPort());
    for (const Case& c : {Case{"direct", false}, Case{"through a proxy", true}}) {
        SCOPED_TRACE(c.name);
        // Both cases dial the same dead address, once as the target and once as the proxy. The
        // target in the proxied case is never dialled, so it appears only in the request error.
        ExchangeRequest request{.url = c.viaProxy ? std::string("https://127.0.0.1:9/x")
                                                  : fmt::format("https://{}/x", dead),
                                .proxy = c.viaProxy ? "http://" + dead : std::string(),
                                .timeout = 5s};
        const std::string connect = fmt::format("{}dial tcp {}: socket: too many open files",
                                                c.viaProxy ? "proxyconnect tcp: " : "", dead);
        EXPECT_EQ(exchangeWithoutDescriptors(request),
                  fmt::format("{}\nGet \"{}\": {}\n", connect, request.url, connect));
    }
}

// ---- The deadline after connecting ----------------------------------------------------------

TEST(Exchange, DeadlineAfterConnectIsOneTimeoutError) {
    struct Case {
        const char* name;
        std::chrono::milliseconds serverDelay;
        // nullopt runs the case without a proxy.
        std::optional<FakeProxy::Mode> proxyMode;
        std::chrono::milliseconds proxyDelay;
    };
    // In all four cases the TCP connect succeeds and the wait comes later: for the target's
    // answer, directly or through the tunnel, or for the proxy's reply to CONNECT. Delays of 4 s
    // against a timeout of 1 s leave room for a slow machine.
    for (const Case& c :
         {Case{"slow target", 4000ms, std::nullopt, 0ms},
          Case{"slow target through proxy", 4000ms, FakeProxy::Mode::Forward, 0ms},
          Case{"proxy slow to open the tunnel", 0ms, FakeProxy::Mode::Forward, 4000ms},
          Case{"proxy never answering", 0ms, FakeProxy::Mode::Hang, 0ms}}) {
        SCOPED_TRACE(c.name);
        FakeHttpServer server;
        server.on("/slow", ScriptedResponse{.body = "late", .delay = c.serverDelay});
        std::optional<FakeProxy> proxy;
        if (c.proxyMode)
            proxy.emplace(FakeProxy::Options{.mode = *c.proxyMode, .delay = c.proxyDelay});
        auto result = get(server.baseUrl() + "/slow", proxy ? proxy->url() : "", 1s);
        // One entry, not two, because no connect failed. The text names the request even when it
        // was the proxy that kept silent.
        ASSERT_EQ(result.errors.size(), 1u) << qimo::testing::errorLines(result);
        EXPECT_THAT(result.errors[0].text(), HasSubstr("timeout"));
        EXPECT_THAT(result.errors[0].text(), HasSubstr("Get \"" + server.baseUrl() + "/slow\""));
        EXPECT_EQ(result.body, "");
    }
}

// ---- Redirects ------------------------------------------------------------------------------

TEST(Exchange, RedirectChains) {
    struct Case {
        int redirects;
        int finalStatus;
        bool fails;
    };
    // The last two cases stand on either side of the limit: ten redirects are followed, an
    // eleventh is not.
    for (const Case& c :
         {Case{3, 200, false}, Case{3, 404, false}, Case{10, 200, false}, Case{11, 200, true}}) {
        SCOPED_TRACE(fmt::format("{} redirects to {}", c.redirects, c.finalStatus));
        FakeHttpServer server;
        // One handler plays the whole chain: "n" in the query says how many redirects lie behind
        // this request, and each answer sends the client to n + 1. The case is captured by value,
        // so the handler does not depend on the loop variable.
        server.on("/hop", [c](const RecordedRequest& request) {
            int n = std::stoi(request.query.substr(2));  // "n=K"
            if (n < c.redirects) {
                // The codes take turns by n: 0 gives 301, 1 gives 302, up to 4 with 308, and 5
                // starts again. Three redirects use the first three codes, ten use each code
                // twice.
                static constexpr int kCodes[] = {301, 302, 303, 307, 308};
                return ScriptedResponse{.status = kCodes[n % 5],
                                        .headers = {{"Location", fmt::format("/hop?n={}", n + 1)}},
                                        .body = "moved"};
            }
            return ScriptedResponse{.status = c.finalStatus,
                                    .body = fmt::format("arrived after {}", n)};
        });
        auto result = get(server.baseUrl() + "/hop?n=0");
        if (c.fails) {
            ASSERT_EQ(result.errors.size(), 1u) << qimo::testing::errorLines(result);
            EXPECT_THAT(result.errors[0].text(), HasSubstr("stopped after 10 redirects"));
            // Requests n=0 to n=10 are sent, eleven in all. The answer to the last one is the
            // eleventh redirect, and the client stops there instead of following it.
            EXPECT_EQ(server.requests("/hop").size(), 11u);
            continue;
        }
        ASSERT_TRUE(result.errors.empty()) << qimo::testing::errorLines(result);
        EXPECT_EQ(result.statusCode, c.finalStatus);
        EXPECT_EQ(result.status, c.finalStatus == 200 ? "200 OK" : "404 Not Found");
        EXPECT_EQ(result.body, fmt::format("arrived after {}", c.redirects));
        // The first request plus one for each redirect: three redirects make four requests.
        EXPECT_EQ(server.requests("/hop").size(), static_cast<std::size_t>(c.redirects + 1));
        // Each hop on a fresh connection.
        EXPECT_EQ(server.connectionsAccepted(), static_cast<std::size_t>(c.redirects + 1));
    }
}

TEST(Exchange, RedirectToAnotherSchemeFails) {
    FakeHttpServer server;
    // The redirect itself is well formed; what fails is its destination. The error is the same as
    // for an ftp URL given by the caller.
    server.on("/away",
              ScriptedResponse{.status = 302, .headers = {{"Location", "ftp://127.0.0.1/f"}}});
    auto result = get(server.baseUrl() + "/away");
    ASSERT_EQ(result.errors.size(), 1u) << qimo::testing::errorLines(result);
    EXPECT_THAT(result.errors[0].text(), HasSubstr("unsupported protocol scheme \"ftp\""));
}

// ---- Cookies --------------------------------------------------------------------------------

TEST(Exchange, CookieSetOnRedirectGoesWithTheCallersInOneLine) {
    FakeHttpServer server;
    server.on("/login", ScriptedResponse{
                            .status = 302,
                            .headers = {{"Location", "/home"}, {"Set-Cookie", "sid=abc; Path=/"}}});
    server.on("/home", ScriptedResponse{.body = "home"});
    auto result = get(server.baseUrl() + "/login", "", 10s, {{"Cookie", "PHPSESSID=tok; lang=zh"}});
    ASSERT_TRUE(result.errors.empty()) << qimo::testing::errorLines(result);
    EXPECT_EQ(result.body, "home");

    auto login = server.requests("/login");
    ASSERT_EQ(login.size(), 1u);
    EXPECT_EQ(login[0].headerCount("Cookie"), 1u);
    EXPECT_EQ(login[0].header("Cookie"), "PHPSESSID=tok; lang=zh");

    auto home = server.requests("/home");
    ASSERT_EQ(home.size(), 1u);
    // The cookie from the redirect and the caller's must share one Cookie line. Their order is
    // left open, so each pair is looked for by itself.
    ASSERT_EQ(home[0].headerCount("Cookie"), 1u);
    const std::string cookie = home[0].header("Cookie");
    EXPECT_THAT(cookie, HasSubstr("sid=abc"));
    EXPECT_THAT(cookie, HasSubstr("PHPSESSID=tok"));
    EXPECT_THAT(cookie, HasSubstr("lang=zh"));
}

TEST(Exchange, CookieSetByTheServerReplacesTheCallersOfTheSameName) {
    FakeHttpServer server;
    server.on("/renew", ScriptedResponse{.status = 302,
                                         .headers = {{"Location", "/home"},
                                                     {"Set-Cookie", "PHPSESSID=new; Path=/"}}});
    server.on("/home", ScriptedResponse{});
    auto result = get(server.baseUrl() + "/renew", "", 10s, {{"Cookie", "PHPSESSID=old; lang=zh"}});
    ASSERT_TRUE(result.errors.empty()) << qimo::testing::errorLines(result);
    auto home = server.requests("/home");
    ASSERT_EQ(home.size(), 1u);
    // Both names are judged separately: PHPSESSID now has the server's value, while "lang=zh",
    // which the server did not touch, is still sent.
    const std::string cookie = home[0].header("Cookie");
    EXPECT_THAT(cookie, HasSubstr("PHPSESSID=new"));
    EXPECT_THAT(cookie, Not(HasSubstr("PHPSESSID=old")));
    EXPECT_THAT(cookie, HasSubstr("lang=zh"));
}

TEST(Exchange, CallersCookieDoesNotFollowToAnotherOrigin) {
    struct Case {
        const char* name;
        const char* bindAddress;
    };
    // The second case has the same host and differs only in the port, as both servers run at once.
    // So the port counts as part of the origin here, although cookies in browsers ignore it.
    for (const Case& c : {Case{"other host", "127.0.0.2"}, Case{"other port", "127.0.0.1"}}) {
        SCOPED_TRACE(c.name);
        FakeHttpServer first;
        FakeHttpServer other(FakeHttpServer::Options{.bindAddress = c.bindAddress});
        first.on("/go", ScriptedResponse{.status = 302,
                                         .headers = {{"Location", other.baseUrl() + "/land"}}});
        other.on("/land", ScriptedResponse{.body = "landed"});
        auto result = get(first.baseUrl() + "/go", "", 10s, {{"Cookie", "PHPSESSID=tok"}});
        ASSERT_TRUE(result.errors.empty()) << qimo::testing::errorLines(result);
        EXPECT_EQ(result.body, "landed");
        ASSERT_EQ(first.requests("/go").size(), 1u);
        // The first request did carry the cookie, so its absence after the redirect is due to the
        // change of origin.
        EXPECT_EQ(first.requests("/go")[0].header("Cookie"), "PHPSESSID=tok");
        auto land = other.requests("/land");
        ASSERT_EQ(land.size(), 1u);
        EXPECT_EQ(land[0].headerCount("Cookie"), 0u) << land[0].header("Cookie");
    }
}

TEST(Exchange, CookiesAreNotKeptBetweenExchanges) {
    FakeHttpServer server;
    // "Path=/" makes the cookie fit /check as well, so if it is missing there, that is not because
    // of the path.
    server.on("/set", ScriptedResponse{.headers = {{"Set-Cookie", "sid=abc; Path=/"}}});
    server.on("/check", ScriptedResponse{});
    ASSERT_TRUE(get(server.baseUrl() + "/set").errors.empty());
    ASSERT_TRUE(get(server.baseUrl() + "/check").errors.empty());
    ASSERT_EQ(server.requests("/check").size(), 1u);
    EXPECT_EQ(server.requests("/check")[0].headerCount("Cookie"), 0u);
}

// ---- Pinned addresses -----------------------------------------------------------------------

// Names under .invalid never resolve, so reaching them shows the pin was used; no lookup of
// them leaves the process.
TEST(Exchange, PinnedNamesAreReachedWithoutLookup) {
    // Plain http, so that no certificate has to carry the made-up names.
    FakeHttpServer target(FakeHttpServer::Options{.tls = false});
    target.on("/pin", ScriptedResponse{.body = "pinned"});
    FakeProxy proxy;
    const std::string targetName = "target.qimo.invalid";
    const std::string proxyName = "proxy.qimo.invalid";
    const auto loopback = boost::asio::ip::make_address("127.0.0.1");
    // A pin goes by host and port together, so each name is listed with the port its fake listens
    // on.
    const std::vector<PinnedHost> pins = {
        {.host = targetName, .port = target.port(), .addresses = {loopback}},
        {.host = proxyName, .port = proxy.port(), .addresses = {loopback}}};
    const std::string url = fmt::format("http://{}:{}/pin", targetName, target.port());

    auto direct =
        qimo::testing::runSync(runExchange(ExchangeRequest{.url = url, .pinnedAddresses = pins}));
    ASSERT_TRUE(direct.errors.empty()) << qimo::testing::errorLines(direct);
    EXPECT_EQ(direct.body, "pinned");
    ASSERT_EQ(target.requests("/pin").size(), 1u);
    // The pin changes only where the connection goes. The Host header still carries the name and
    // port from the URL, not 127.0.0.1.
    EXPECT_EQ(target.requests("/pin")[0].header("Host"),
              fmt::format("{}:{}", targetName, target.port()));

    // The proxy's name is ours to look up; the target's, through a proxy, is the proxy's.
    auto proxied = qimo::testing::runSync(
        runExchange(ExchangeRequest{.url = target.baseUrl() + "/pin",
                                    .proxy = fmt::format("http://{}:{}", proxyName, proxy.port()),
                                    .pinnedAddresses = pins}));
    ASSERT_TRUE(proxied.errors.empty()) << qimo::testing::errorLines(proxied);
    EXPECT_EQ(proxied.body, "pinned");
    EXPECT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(target.requests("/pin").size(), 2u);
}

// ---- Environment and trust ------------------------------------------------------------------

class ScopedEnv {
  public:
    // The name is kept as a pointer and not copied, so it must outlive the object; the string
    // literals used below do.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        // The old value is copied before setenv is called, since changing the variable may
        // invalidate the pointer that getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        // A variable that did not exist is removed again rather than left empty, as programs may
        // treat the two differently.
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(Exchange, EnvironmentProxyVariablesAreIgnored) {
    FakeHttpServer https;
    FakeHttpServer http(FakeHttpServer::Options{.tls = false});
    https.on("/e", ScriptedResponse{.body = "s"});
    http.on("/e", ScriptedResponse{.body = "p"});
    FakeProxy proxy;
    // Nothing listens here, so an exchange that followed one of the variables would fail to
    // connect. Success is what shows they were ignored.
    const std::string dead = fmt::format("http://127.0.0.1:{}", fakes::closedPort());
    // Held by pointer because a growing vector would copy ScopedEnv objects and destroy the
    // originals, and each destructor would restore its variable too early.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        env.push_back(std::make_unique<ScopedEnv>(name, dead));
    }
    // NO_PROXY must not make a given proxy be skipped either.
    env.push_back(std::make_unique<ScopedEnv>("NO_PROXY", "*"));
    // By convention "*" exempts every host from proxying. The proxied calls below must reach the
    // proxy all the same.
    env.push_back(std::make_unique<ScopedEnv>("no_proxy", "*"));

    for (FakeHttpServer* server : {&https, &http}) {
        auto direct = get(server->baseUrl() + "/e");
        ASSERT_TRUE(direct.errors.empty()) << qimo::testing::errorLines(direct);
        auto proxied = get(server->baseUrl() + "/e", proxy.url());
        ASSERT_TRUE(proxied.errors.empty()) << qimo::testing::errorLines(proxied);
    }
    // One proxied exchange for each server. Each server itself sees two requests, one direct and
    // one through the proxy.
    EXPECT_EQ(proxy.requests().size(), 2u);
    EXPECT_EQ(https.requests("/e").size(), 2u);
    EXPECT_EQ(http.requests("/e").size(), 2u);
}

TEST(Exchange, UntrustedCertificateFails) {
    FakeHttpServer server(
        FakeHttpServer::Options{.certificate = FakeHttpServer::Options::Certificate::untrusted});
    server.on("/x", ScriptedResponse{});
    auto result = get(server.baseUrl() + "/x");
    ASSERT_EQ(result.errors.size(), 1u) << qimo::testing::errorLines(result);
    EXPECT_THAT(result.errors[0].text(), HasSubstr("certificate"));
    // Requests are counted here, not connections: the client has to connect to see the
    // certificate, but must send nothing after rejecting it.
    EXPECT_TRUE(server.requests("/x").empty());
}

// Each block starts its own server with one thing wrong. The expiry text contains the current
// time, so it is matched by a pattern; the pattern has to cover the whole text, hence the leading
// ".*", and nothing may follow the second time.
TEST(Exchange, CertificateFailuresSayWhatTheCertificateHolds) {
    using Certificate = FakeHttpServer::Options::Certificate;
    {
        SCOPED_TRACE("expired");
        FakeHttpServer server(FakeHttpServer::Options{.certificate = Certificate::expired});
        server.on("/x", ScriptedResponse{});
        auto result = get(server.baseUrl() + "/x");
        ASSERT_EQ(result.errors.size(), 1u) << qimo::testing::errorLines(result);
        // "... certificate has expired: current time 2026-12-18T09:00:00Z is after
        // 2026-12-17T09:00:00Z"
        EXPECT_THAT(result.errors[0].text(),
                    ::testing::MatchesRegex(".*tls: failed to verify certificate: certificate has "
                                            "expired: current time 2[0-9-]+T[0-9:]+Z is after "
                                            "2[0-9-]+T[0-9:]+Z"));
    }
    {
        SCOPED_TRACE("another address than the certificate's");
        // The first address past those the certificate lists, so the chain is in order and only
        // the address is wrong. The expected text repeats the whole list, so it changes whenever
        // the certificate's names do.
        FakeHttpServer server(FakeHttpServer::Options{.bindAddress = "127.0.0.10"});
        server.on("/x", ScriptedResponse{});
        auto result = get(server.baseUrl() + "/x");
        ASSERT_EQ(result.errors.size(), 1u) << qimo::testing::errorLines(result);
        EXPECT_THAT(result.errors[0].text(),
                    HasSubstr("tls: failed to verify certificate: IP address mismatch: certificate "
                              "is valid for localhost, 127.0.0.1, 127.0.0.2, 127.0.0.3, 127.0.0.4, "
                              "127.0.0.5, 127.0.0.6, 127.0.0.7, 127.0.0.8, 127.0.0.9, ::1, not "
                              "127.0.0.10"));
    }
}

// A proxy reached over https: TLS to the proxy, and inside it the tunnel (TLS to the target) or
// the plain request in absolute form, with the credentials.
TEST(Exchange, ThroughAnHttpsProxy) {
    FakeProxy proxy(FakeProxy::Options{.credentials = std::pair<std::string, std::string>{
                                           "user", std::string("p@ss ") + kSecret}});
    // Takes the outer TLS off and passes the bytes on to the plain proxy, which is why that proxy
    // can still record the requests.
    fakes::TlsFront front(proxy.port());
    FakeHttpServer secure;
    secure.on("/t", ScriptedResponse{.body = "tunnelled"});
    FakeHttpServer plain(FakeHttpServer::Options{.tls = false});
    plain.on("/f", ScriptedResponse{.body = "forwarded"});
    // The port is the front's, not the proxy's own, and the "https" scheme is what makes the
    // client start TLS with the proxy.
    const std::string https =
        "https://user:p%40ss%20" + std::string(kSecret) + "@" + front.hostPort();

    auto tunnelled = get(secure.baseUrl() + "/t", https);
    ASSERT_TRUE(tunnelled.errors.empty()) << qimo::testing::errorLines(tunnelled);
    EXPECT_EQ(tunnelled.body, "tunnelled");
    auto forwarded = get(plain.baseUrl() + "/f", https);
    ASSERT_TRUE(forwarded.errors.empty()) << qimo::testing::errorLines(forwarded);
    EXPECT_EQ(forwarded.body, "forwarded");

    const auto seen = proxy.requests();
    // The exchanges run one after the other, so the order is fixed: first the CONNECT for the
    // secure target, then the forwarded plain request.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "CONNECT");
    EXPECT_EQ(seen[0].header("Proxy-Authorization"), kBasicCredentials);
    EXPECT_EQ(seen[1].header("Proxy-Authorization"), kBasicCredentials);
}

// An https proxy is a peer of its own: what fails with it names it, as other proxy failures do.
TEST(Exchange, HttpsProxyWhoseCertificateFailsIsAProxyFailure) {
    // An ordinary TLS server is enough as the proxy, because the handshake fails before any
    // request is made of it.
    FakeHttpServer proxy(
        FakeHttpServer::Options{.certificate = FakeHttpServer::Options::Certificate::untrusted});
    FakeHttpServer target;
    target.on("/x", ScriptedResponse{});
    auto result = get(target.baseUrl() + "/x", "https://" + proxy.hostPort());
    // One entry although the text says "proxyconnect tcp": the TCP connect succeeded and only the
    // handshake on it failed.
    ASSERT_EQ(result.errors.size(), 1u) << qimo::testing::errorLines(result);
    EXPECT_THAT(result.errors[0].text(),
                HasSubstr(fmt::format("Get \"{}/x\": proxyconnect tcp: tls: failed to verify "
                                      "certificate: self-signed certificate",
                                      target.baseUrl())));
    EXPECT_TRUE(target.requests().empty());
}

// A name with several addresses: one that never answers takes its share of the connect limit,
// not all of it, and the next is dialled in time.
TEST(Exchange, EveryAddressOfANameIsDialledInItsShare) {
    BlackholeListener blackhole;
    // The server shares the silent listener's port on another loopback address, because a pinned
    // host has one port for all its addresses.
    FakeHttpServer server(
        FakeHttpServer::Options{.bindAddress = "127.0.0.2", .port = blackhole.port()});
    server.on("/x", ScriptedResponse{.body = "second"});
    // The host is "localhost" since the server's certificate has to be valid for the name in the
    // URL, whichever address answers.
    ExchangeRequest request{.url = fmt::format("https://localhost:{}/x", blackhole.port()),
                            .timeout = 6s};
    // The order matters: the silent address comes first. If it could use up the whole 6 s, the
    // second would never be tried and the exchange would end in a timeout.
    request.pinnedAddresses = {{.host = "localhost",
                                .port = blackhole.port(),
                                .addresses = {boost::asio::ip::make_address("127.0.0.1"),
                                              boost::asio::ip::make_address("127.0.0.2")}}};
    const auto result = qimo::testing::runSync(runExchange(std::move(request)));
    ASSERT_TRUE(result.errors.empty()) << qimo::testing::errorLines(result);
    EXPECT_EQ(result.body, "second");
}

TEST(Exchange, RedirectToAPathWithBlanksAndNonAsciiGoesOutEscaped) {
    FakeHttpServer server;
    server.on("/from",
              ScriptedResponse{.status = 302, .headers = {{"Location", "/\xE8\xB7\xAF x"}}});
    // Registered in escaped form, as the request must arrive: each of the three non-ASCII bytes
    // becomes its own %XX. The blank is "%20" in a path, where a query would have "+".
    server.on("/%E8%B7%AF%20x", ScriptedResponse{.body = "arrived"});
    auto result = get(server.baseUrl() + "/from");
    ASSERT_TRUE(result.errors.empty()) << qimo::testing::errorLines(result);
    EXPECT_EQ(result.body, "arrived");
}

// ---- Many at once (run under TSan too) --------------------------------------------------------

TEST(Exchange, ManyExchangesOnThreadsAtOnce) {
    FakeHttpServer server;
    // The answer repeats the request's query, so a result that ended up with the wrong caller is
    // noticed. Queries ending in 0, such as "k=10", come back compressed, which mixes both kinds
    // of body. Each answer also sets a cookie, which would show up in other requests if exchanges
    // shared a cookie store.
    server.on("/n", [](const RecordedRequest& request) {
        return ScriptedResponse{.headers = {{"Set-Cookie", "n=" + request.query}},
                                .body = request.query,
                                .gzip = request.query.ends_with('0')};
    });
    FakeProxy proxy;
    constexpr int kThreads = 12;
    constexpr int kEach = 4;
    // Sized before the threads start, and each thread appends only to its own inner vector, so no
    // lock is needed.
    std::vector<std::vector<ExchangeResult>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing t while the
        // threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Thread 2 at i = 3 asks for k=11; over all threads the numbers run from 0 to 47
                // without a repeat. Where t + i is even the exchange goes through the proxy, so
                // half of them do and both paths run at the same time.
                results[t].push_back(get(fmt::format("{}/n?k={}", server.baseUrl(), t * kEach + i),
                                         (t + i) % 2 == 0 ? proxy.url() : std::string()));
            }
        });
    }
    // The results may be read only after every thread has ended. The assertions wait until then as
    // well, so they all run on the main thread.
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(results[t].size(), static_cast<std::size_t>(kEach));
        for (int i = 0; i < kEach; ++i) {
            const auto& result = results[t][i];
            ASSERT_TRUE(result.errors.empty()) << qimo::testing::errorLines(result);
            EXPECT_EQ(result.body, fmt::format("k={}", t * kEach + i));
        }
    }
    // 12 threads with 4 exchanges each make 48 requests, with none lost or sent twice.
    EXPECT_EQ(server.requests("/n").size(), static_cast<std::size_t>(kThreads * kEach));
    for (const auto& request : server.requests("/n")) EXPECT_EQ(request.headerCount("Cookie"), 0u);
}

}  // namespace
}  // namespace qimo

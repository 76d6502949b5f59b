#include "service/access.hpp"

#include <map>
#include <tuple>
#include <variant>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/run_sync.hpp"

#include "base/json.hpp"

namespace qimo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// ---- Bearer tokens

TEST(ApiToken, AcceptsOnlyABearerOfAConfiguredToken) {
    const std::vector<std::string> tokens{"alpha-123", "beta-4567890"};
    const std::pair<const char*, bool> cases[] = {
        {"Bearer alpha-123", true},
        {"Bearer beta-4567890", true},
        {"bearer alpha-123", true},    // the scheme is case-insensitive
        {"BEARER  alpha-123", true},   // extra blanks before the token
        {"Bearer alpha-12", false},    // a prefix of a token
        {"Bearer alpha-1234", false},  // a token plus more
        {"Bearer ALPHA-123", false},   // tokens are exact
        {"Bearer ", false},
        {"Bearer", false},
        {"", false},
        {"Basic alpha-123", false},
        {"alpha-123", false},
        {"Bearer alpha-123,beta-4567890", false},
    };
    for (const auto& [header, accepted] : cases) {
        EXPECT_EQ(bearerTokenAccepted(header, tokens), accepted) << '"' << header << '"';
    }
    EXPECT_FALSE(bearerTokenAccepted("Bearer ", {""}));
}

TEST(ApiToken, UnsetMeansOpenSetMeans401Envelope) {
    Settings open = defaultSettings();
    EXPECT_FALSE(checkApiToken(open, ""));

    Settings closed = defaultSettings();
    closed.apiTokens = {"s3cret"};
    EXPECT_FALSE(checkApiToken(closed, "Bearer s3cret"));
    std::optional<HttpResponse> refused = checkApiToken(closed, "Bearer wrong");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(refused->contentType, "application/json");
    EXPECT_EQ(refused->body, "{\"error\":\"未授权: 缺少或无效的访问令牌\",\"success\":false}\n");
    EXPECT_THAT(refused->body, Not(HasSubstr("s3cret")));
    ASSERT_EQ(refused->headers.size(), 1u);
    EXPECT_EQ(refused->headers[0].first, "WWW-Authenticate");
    EXPECT_EQ(refused->headers[0].second, "Bearer");
}

TEST(ApiToken, RouteGuardComesBeforeTheMethodRule) {
    Settings settings = defaultSettings();
    int reached = 0;
    auto inner = [&](const HttpRequest& request) -> HandlerOutcome {
        ++reached;
        return HttpResponse{request.method == "GET" ? 200 : 405, "text/plain", ""};
    };
    RouteTable open = requireApiToken(settings, {{"/api/goodsTemplate", inner}});
    EXPECT_EQ(std::get<HttpResponse>(dispatch(open, {"POST", "/api/goodsTemplate", ""})).status, 405);

    settings.apiTokens = {"t0k"};
    RouteTable guarded = requireApiToken(settings, {{"/api/goodsTemplate", inner}});
    const std::tuple<const char*, const char*, const char*, int> cases[] = {
        {"POST", "/api/goodsTemplate", "", 401},  // no token: not even the method rule shows
        {"GET", "/api/goodsTemplate", "Bearer nope", 401},
        {"POST", "/api/goodsTemplate", "Bearer t0k", 405},
        {"GET", "/api/goodsTemplate", "Bearer t0k", 200},
        {"GET", "/elsewhere", "", 404},  // paths without a route answer as before
    };
    reached = 0;
    for (const auto& [method, path, authorization, status] : cases) {
        HttpRequest request{method, path, "", authorization};
        EXPECT_EQ(std::get<HttpResponse>(dispatch(guarded, request)).status, status)
            << method << " " << path << " " << authorization;
    }
    EXPECT_EQ(reached, 2);
}

// ---- Allow-list entries

TEST(ProxyAllowList, ParsesEachKindOfEntry) {
    Result<ProxyAllowList> allow = parseProxyAllowList(
        {"Proxy.Example.COM.", "*.pool.example", "10.0.0.0/8", "192.168.1.7", "fd00::/8", "[::1]",
         "::ffff:172.16.0.0/108"});
    ASSERT_TRUE(allow) << allow.error().text();
    EXPECT_EQ(allow->hosts, std::vector<std::string>{"proxy.example.com"});
    EXPECT_EQ(allow->suffixes, std::vector<std::string>{".pool.example"});
    ASSERT_EQ(allow->ranges.size(), 5u);
    EXPECT_EQ(allow->ranges[0].prefixLength, 8u);
    EXPECT_FALSE(allow->ranges[0].v6);
    EXPECT_EQ(allow->ranges[1].prefixLength, 32u);
    EXPECT_TRUE(allow->ranges[2].v6);
    EXPECT_EQ(allow->ranges[3].prefixLength, 128u);
    EXPECT_FALSE(allow->ranges[4].v6);  // an IPv4-mapped range is an IPv4 range
    EXPECT_EQ(allow->ranges[4].prefixLength, 12u);
}

TEST(ProxyAllowList, RefusesUnusableEntriesNamingTheVariable) {
    for (const char* entry : {"10.0.0.1/8", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/x", "fd00::/129",
                              "300.1.1.1/8", "*.", "*", "*.bad host", "bad host", "http://x",
                              "a..b", "::ffff:10.0.0.0/90"}) {
        Result<ProxyAllowList> allow = parseProxyAllowList({entry});
        ASSERT_FALSE(allow) << entry;
        EXPECT_THAT(allow.error().text(), HasSubstr("QIMO_CLIENT_PROXY_ALLOW"));
        EXPECT_THAT(allow.error().text(), HasSubstr(std::string("\"") + entry + "\"")) << entry;
    }
}

// ---- Admission of a client-given proxy

// Names resolve from this table only; anything else fails to resolve.
Result<std::vector<std::string>> fakeResolve(const std::string& host) {
    static const std::map<std::string, std::vector<std::string>> names{
        {"inside.corp", {"10.1.2.3"}},
        {"twohomed.corp", {"10.1.2.3", "10.9.9.9"}},
        {"leaky.corp", {"10.1.2.3", "127.0.0.1"}},  // one address outside the ranges
        {"meta.evil", {"169.254.169.254"}},
        {"v6.corp", {"fd00::5"}},
        {"mapped.corp", {"::ffff:10.4.4.4"}},
    };
    auto found = names.find(host);
    if (found == names.end()) return fail("resolve {}: not found", host);
    return found->second;
}

struct AdmissionCase {
    const char* proxy;
    bool admitted;
    std::vector<std::string> pinned;
};

TEST(ProxyAdmission, TableOfHosts) {
    Result<ProxyAllowList> allow = parseProxyAllowList(
        {"proxy.example.com", "*.pool.example", "10.0.0.0/8", "fd00::/8", "192.168.1.7"});
    ASSERT_TRUE(allow);
    const AdmissionCase cases[] = {
        // By name: admitted without a lookup.
        {"http://proxy.example.com:8080", true, {}},
        {"http://u:p@PROXY.example.com.:3128", true, {}},
        {"http://a.pool.example:80", true, {}},
        {"http://b.a.pool.example:80", true, {}},
        {"http://pool.example:80", false, {}},          // the suffix itself is not under it
        {"http://xpool.example:80", false, {}},
        {"http://proxy.example.com.evil:80", false, {}},
        // Literal addresses: checked as they are.
        {"http://10.200.0.1:8080", true, {}},
        {"http://192.168.1.7:8080", true, {}},
        {"http://192.168.1.8:8080", false, {}},
        {"http://127.0.0.1:8080", false, {}},
        {"http://[fd00::1]:8080", true, {}},
        {"http://[::1]:8080", false, {}},
        {"http://[::ffff:10.0.0.9]:8080", true, {}},
        {"http://[::ffff:127.0.0.1]:8080", false, {}},
        // Names checked by their addresses, then pinned to them.
        {"http://inside.corp:3128", true, {"inside.corp:3128:10.1.2.3"}},
        {"http://twohomed.corp", true, {"twohomed.corp:80:10.1.2.3,10.9.9.9"}},
        {"https://v6.corp", true, {"v6.corp:443:[fd00::5]"}},
        {"http://mapped.corp:1", true, {"mapped.corp:1:10.4.4.4"}},
        {"http://leaky.corp:3128", false, {}},
        {"http://meta.evil:80", false, {}},
        {"http://unknown.corp:80", false, {}},
        // Not a proxy address at all.
        {"socks5://10.0.0.1:1080", false, {}},
        {"not a url", false, {}},
    };
    for (const AdmissionCase& c : cases) {
        Result<ProxyAdmission> admission = admitClientProxy(*allow, c.proxy, fakeResolve);
        ASSERT_EQ(admission.has_value(), c.admitted) << c.proxy;
        if (admission) {
            EXPECT_EQ(admission->pinnedAddresses, c.pinned) << c.proxy;
        } else {
            EXPECT_THAT(admission.error().text(), HasSubstr("代理地址不在允许范围内")) << c.proxy;
        }
    }
}

TEST(ProxyAdmission, WithoutRangesANameIsNeverLookedUp) {
    Result<ProxyAllowList> allow = parseProxyAllowList({"*.pool.example"});
    ASSERT_TRUE(allow);
    int lookups = 0;
    Resolver counting = [&](const std::string& host) {
        ++lookups;
        return fakeResolve(host);
    };
    EXPECT_FALSE(admitClientProxy(*allow, "http://inside.corp:3128", counting));
    EXPECT_TRUE(admitClientProxy(*allow, "http://x.pool.example:3128", counting));
    EXPECT_EQ(lookups, 0);
}

TEST(ProxyAdmission, RefusalIsA400EnvelopeWithoutCredentials) {
    Result<ProxyAllowList> allow = parseProxyAllowList({"10.0.0.0/8"});
    ASSERT_TRUE(allow);
    Result<ProxyAdmission> admission =
        admitClientProxy(*allow, "http://user:hunter2@127.0.0.1:8080", fakeResolve);
    ASSERT_FALSE(admission);
    HttpResponse response = proxyRefusedResponse(admission.error());
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.contentType, "application/json");
    EXPECT_EQ(response.body, "{\"error\":\"代理地址不在允许范围内: 127.0.0.1:8080\",\"success\":false}\n");
    EXPECT_THAT(response.body, Not(HasSubstr("hunter2")));
}

TEST(ProxyAdmission, GoodsTemplateRouteChecksTheProxyBeforeItsWork) {
    Result<ProxyAllowList> allow = parseProxyAllowList({"*.pool.example", "10.0.0.0/8"});
    ASSERT_TRUE(allow);
    int worked = 0;
    // Stands in for the goods template handler: its own refusals at once, the lookup deferred.
    auto handler = [&](const HttpRequest& request) -> HandlerOutcome {
        if (request.method != "GET") return HttpResponse{405, "application/json", ""};
        if (request.query.find("itemId=") == std::string::npos) return HttpResponse{400, "application/json", ""};
        return [](int& counter) -> DeferredWork {
            ++counter;
            co_return HttpResponse{200, "application/json", ""};
        }(worked);
    };
    RouteTable routes = requireAllowedProxy(
        *allow, fakeResolve, {{"/api/goodsTemplate", handler}, {"/api/outGetImageByIsbn", handler}});

    struct Case {
        const char* method;
        const char* path;
        const char* query;
        int status;
        bool works;
    };
    const Case cases[] = {
        {"GET", "/api/goodsTemplate", "itemId=1", 200, true},  // no proxy: nothing to check
        {"GET", "/api/goodsTemplate", "itemId=1&proxy=http%3A%2F%2Fa.pool.example%3A8080", 200, true},
        {"GET", "/api/goodsTemplate", "itemId=1&proxy=http://inside.corp:3128", 200, true},
        {"GET", "/api/goodsTemplate", "itemId=1&proxy=http://127.0.0.1:3128", 400, false},
        {"GET", "/api/goodsTemplate", "itemId=1&proxy=http://meta.evil:80", 400, false},
        {"POST", "/api/goodsTemplate", "itemId=1&proxy=http://127.0.0.1:3128", 405, false},
        {"GET", "/api/goodsTemplate", "proxy=http://127.0.0.1:3128", 400, false},  // the handler's own 400
        {"GET", "/api/outGetImageByIsbn", "itemId=1&proxy=http://127.0.0.1:3128", 200, true},
    };
    for (const Case& c : cases) {
        worked = 0;
        HandlerOutcome outcome = dispatch(routes, HttpRequest{c.method, c.path, c.query});
        HttpResponse response = std::holds_alternative<DeferredWork>(outcome)
                                    ? testing::runSync(std::move(std::get<DeferredWork>(outcome)))
                                    : std::get<HttpResponse>(outcome);
        EXPECT_EQ(response.status, c.status) << c.method << " " << c.query;
        EXPECT_EQ(worked, c.works ? 1 : 0) << c.method << " " << c.query;
    }
}

// Numeric hosts only: a test never asks a name server.
TEST(ProxyAdmission, SystemResolverGivesNumericHostsBack) {
    for (const char* host : {"127.0.0.1", "::1"}) {
        Result<std::vector<std::string>> addresses = resolveHostAddresses(host);
        ASSERT_TRUE(addresses) << addresses.error().text();
        EXPECT_EQ(*addresses, std::vector<std::string>{host});
    }
}

}  // namespace
}  // namespace qimo

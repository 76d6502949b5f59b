#include "api/client_proxy_allow.hpp"

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/run_sync.hpp"

namespace qimo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// ---- Allow-list entries

TEST(ProxyAllowList, ParsesEachKindOfEntry) {
    Result<ProxyAllowList> allow =
        parseProxyAllowList({"Proxy.Example.COM.", "*.pool.example", "10.0.0.0/8", "192.168.1.7",
                             "fd00::/8", "[::1]", "::ffff:172.16.0.0/108"});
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
                              "a..b", "host..", "*.pool..", "10.0.0.8.", "::ffff:10.0.0.0/90"}) {
        Result<ProxyAllowList> allow = parseProxyAllowList({entry});
        ASSERT_FALSE(allow) << entry;
        EXPECT_THAT(allow.error().text(), HasSubstr("QIMO_CLIENT_PROXY_ALLOW"));
        EXPECT_THAT(allow.error().text(), HasSubstr(std::string("\"") + entry + "\"")) << entry;
    }
}

// ---- Admission of a client-given proxy

// Names resolve from this table only; anything else fails to resolve.
Result<std::vector<std::string>> lookUp(const std::string& host) {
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

boost::asio::awaitable<Result<std::vector<std::string>>> fakeResolve(std::string host) {
    co_return lookUp(host);
}

Result<ProxyAdmission> admit(const ProxyAllowList& allow, std::string proxy,
                             const Resolver& resolve = fakeResolve) {
    return testing::runSync(admitClientProxy(allow, std::move(proxy), resolve));
}

struct AdmissionCase {
    const char* proxy;
    bool admitted;
    std::vector<std::string> pinned;  // "host:port:address[,address]", IPv6 in brackets
};

std::vector<std::string> pinTexts(const std::vector<PinnedHost>& pins) {
    std::vector<std::string> texts;
    for (const PinnedHost& pin : pins) {
        std::string text = pin.host + ":" + std::to_string(pin.port) + ":";
        for (std::size_t i = 0; i < pin.addresses.size(); ++i) {
            if (i > 0) text += ",";
            const std::string address = pin.addresses[i].to_string();
            text += pin.addresses[i].is_v6() ? "[" + address + "]" : address;
        }
        texts.push_back(std::move(text));
    }
    return texts;
}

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
        {"http://pool.example:80", false, {}},  // the suffix itself is not under it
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
        Result<ProxyAdmission> admission = admit(*allow, c.proxy);
        ASSERT_EQ(admission.has_value(), c.admitted) << c.proxy;
        if (admission) {
            EXPECT_EQ(pinTexts(admission->pinnedAddresses), c.pinned) << c.proxy;
        } else {
            EXPECT_THAT(admission.error().text(), HasSubstr("代理地址不在允许范围内")) << c.proxy;
        }
    }
}

TEST(ProxyAdmission, WithoutRangesANameIsNeverLookedUp) {
    Result<ProxyAllowList> allow = parseProxyAllowList({"*.pool.example"});
    ASSERT_TRUE(allow);
    int lookups = 0;
    Resolver counting = [&lookups](std::string host) {
        ++lookups;
        return fakeResolve(std::move(host));
    };
    EXPECT_FALSE(admit(*allow, "http://inside.corp:3128", counting));
    EXPECT_TRUE(admit(*allow, "http://x.pool.example:3128", counting));
    EXPECT_EQ(lookups, 0);
}

TEST(ProxyAdmission, RefusalIsA400EnvelopeWithoutCredentials) {
    Result<ProxyAllowList> allow = parseProxyAllowList({"10.0.0.0/8"});
    ASSERT_TRUE(allow);
    Result<ProxyAdmission> admission = admit(*allow, "http://user:hunter2@127.0.0.1:8080");
    ASSERT_FALSE(admission);
    HttpResponse response = proxyRefusedResponse(admission.error());
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.contentType, "application/json");
    EXPECT_EQ(response.body,
              "{\"error\":\"代理地址不在允许范围内: 127.0.0.1:8080\",\"success\":false}\n");
    EXPECT_THAT(response.body, Not(HasSubstr("hunter2")));
}

// Numeric hosts only: a test never asks a name server.
TEST(ProxyAdmission, SystemResolverGivesNumericHostsBack) {
    for (const char* host : {"127.0.0.1", "::1"}) {
        Result<std::vector<std::string>> addresses = testing::runSync(resolveHostAddresses(host));
        ASSERT_TRUE(addresses) << addresses.error().text();
        EXPECT_EQ(*addresses, std::vector<std::string>{host});
    }
}

}  // namespace
}  // namespace qimo

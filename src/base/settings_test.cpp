/*
 * Runs loadSettings on made-up environments, so the variables of the test process play no part.
 * Most cases go through load, which turns a map into the getenv callback, and then look at the
 * stored fields or at the error text. Token files come from a fake readFile, which needs
 * loadSettings to be called directly.
 */
#include "base/settings.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace qimo {
namespace {

// A name missing from the map gives null, while one mapped to "" gives an empty string, so both
// cases can be tested. The pointers lead into env, which outlives the call. No readFile is passed,
// so an "@FILE" value here would go to the real file system.
Result<Settings> load(const std::map<std::string, std::string>& env) {
    return loadSettings([&](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    });
}

TEST(Settings, DefaultsWhenNothingIsSet) {
    auto s = load({});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->port, 8989);
    EXPECT_EQ(s->gatewayPort, 10030);
    // The hosts and the salt are checked by size, so their default text can change without
    // touching this test.
    EXPECT_EQ(s->gatewayHosts.size(), 4u);
    EXPECT_EQ(s->signSalt.size(), 4u);
}

TEST(Settings, ReadsEveryVariable) {
    // Several values carry a detail that the checks below rely on: a blank after the comma, a
    // slash at the end of the URL, a bracketed IPv6 host with a port, and zeros in front of the
    // salt.
    auto s = load({{"QIMO_PORT", "18989"},
                   {"QIMO_SELLER_HOST", "127.0.0.1:4443"},
                   {"QIMO_SEARCH_HOST", "localhost"},
                   {"QIMO_ITEM_SITE_HOST", "item.test"},
                   {"QIMO_SHOP_HOST", "[::1]:8443"},
                   {"QIMO_GATEWAY_HOSTS", "127.0.0.2, 127.0.0.3"},
                   {"QIMO_GATEWAY_PORT", "20030"},
                   {"QIMO_PROXY_LIST_URL", "http://127.0.0.1:9000/"},
                   {"QIMO_AGENT_ID", "42"},
                   {"QIMO_SIGN_SALT", "0007"}});
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->port, 18989);
    EXPECT_EQ(s->sellerHost, "127.0.0.1:4443");
    EXPECT_EQ(s->searchHost, "localhost");
    EXPECT_EQ(s->itemSiteHost, "item.test");
    EXPECT_EQ(s->shopHost, "[::1]:8443");
    EXPECT_EQ(s->gatewayHosts, (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));
    EXPECT_EQ(s->gatewayPort, 20030);
    // The closing slash is gone, so a path can be appended without doubling it.
    EXPECT_EQ(s->proxyListBaseURL, "http://127.0.0.1:9000");
    EXPECT_EQ(s->agentId, "42");
    // Comes back as text; passing through a number would have made it 7.
    EXPECT_EQ(s->signSalt, "0007");
}

TEST(Settings, RejectsUnusableValuesNamingTheVariable) {
    // Each row sets one variable and leaves the others unset, so a failure can be blamed on that
    // row. Some rows sit just past a limit, such as 65536 for a port and 86401 for the grace time.
    // The empty values show that a variable set to nothing is not treated as unset.
    const std::pair<const char*, const char*> cases[] = {
        {"QIMO_PORT", "0"},
        {"QIMO_PORT", "65536"},
        {"QIMO_PORT", "80x"},
        {"QIMO_PORT", ""},
        {"QIMO_SELLER_HOST", "https://seller.test"},
        {"QIMO_SEARCH_HOST", "a/b"},
        {"QIMO_SHOP_HOST", "host:99999"},
        {"QIMO_ITEM_SITE_HOST", ""},
        {"QIMO_GATEWAY_HOSTS", "a,,b"},
        {"QIMO_GATEWAY_HOSTS", "gw:10030"},
        {"QIMO_GATEWAY_PORT", "-1"},
        {"QIMO_PROXY_LIST_URL", "https://list.test:9000"},
        {"QIMO_PROXY_LIST_URL", "http://"},
        {"QIMO_AGENT_ID", "12a"},
        {"QIMO_SIGN_SALT", "123"},
        {"QIMO_SIGN_SALT", "12345"},
        {"QIMO_MAX_RESPONSE_BYTES", "0"},
        {"QIMO_MAX_RESPONSE_BYTES", "-5"},
        {"QIMO_MAX_RESPONSE_BYTES", "16MiB"},
        {"QIMO_MAX_RESPONSE_BYTES", ""},
        {"QIMO_ADMIN_ADDR", "localhost"},
        {"QIMO_ADMIN_ADDR", ":8990"},
        {"QIMO_ADMIN_ADDR", "127.0.0.1:0"},
        {"QIMO_SHUTDOWN_GRACE", "-1"},
        {"QIMO_SHUTDOWN_GRACE", "30s"},
        {"QIMO_SHUTDOWN_GRACE", "86401"},
        {"QIMO_API_TOKENS", " , "},
        {"QIMO_CLIENT_PROXY_ALLOW", ","},
    };
    for (const auto& [name, value] : cases) {
        auto s = load({{name, value}});
        // Has to be an ASSERT: the next line reads the error, which is not there if the value was
        // accepted.
        ASSERT_FALSE(s) << name << "=" << value;
        // The variable's name is all that is required of the message, so its wording may change.
        EXPECT_NE(s.error().message.find(name), std::string::npos) << s.error().message;
    }
}

TEST(Settings, OperationsSettingsAndTheirDefaults) {
    auto defaults = load({});
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->maxResponseBytes, 16u * 1024 * 1024);
    EXPECT_EQ(defaults->adminAddr, "127.0.0.1:8990");
    EXPECT_EQ(defaults->shutdownGrace, std::chrono::seconds(30));
    // Both lists are opt-in, so empty is the state in which neither restricts anything.
    EXPECT_TRUE(defaults->apiTokens.empty());
    EXPECT_TRUE(defaults->clientProxyAllow.empty());

    auto s = load({{"QIMO_MAX_RESPONSE_BYTES", "1024"},
                   {"QIMO_ADMIN_ADDR", ""},
                   {"QIMO_SHUTDOWN_GRACE", "0"},
                   {"QIMO_API_TOKENS", " alpha ,beta,, "},
                   {"QIMO_CLIENT_PROXY_ALLOW", "proxy.test, *.corp.test,10.0.0.0/8"}});
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->maxResponseBytes, 1024u);
    EXPECT_EQ(s->adminAddr, "");
    EXPECT_EQ(s->shutdownGrace, std::chrono::seconds(0));
    EXPECT_EQ(s->apiTokens, (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(s->clientProxyAllow,
              (std::vector<std::string>{"proxy.test", "*.corp.test", "10.0.0.0/8"}));

    // No admin tokens are given, so this also passes through the loopback check: the brackets have
    // to come off before "::1" is recognised.
    auto v6 = load({{"QIMO_ADMIN_ADDR", "[::1]:9000"}});
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->adminAddr, "[::1]:9000");
}

TEST(Settings, TokensFromAFileOneALineAndNeverEchoed) {
    // Knows a single path and fails for others with a message naming the path, as readTextFile
    // does.
    auto readFile = [](const std::string& path) -> Result<std::string> {
        if (path == "/etc/qimo/tokens") return std::string("first\r\n\n second \nthird");
        return fail("open {}: No such file or directory", path);
    };
    // The map is moved into the returned callback, because the pointers handed out lead into it
    // and the temporary it was built from is gone by then.
    auto getenv = [](std::map<std::string, std::string> env) {
        return [env = std::move(env)](const char* name) -> const char* {
            auto it = env.find(name);
            return it == env.end() ? nullptr : it->second.c_str();
        };
    };
    auto s = loadSettings(getenv({{"QIMO_API_TOKENS", "@/etc/qimo/tokens"}}), readFile);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->apiTokens, (std::vector<std::string>{"first", "second", "third"}));

    auto missing = loadSettings(getenv({{"QIMO_API_TOKENS", "@/nope"}}), readFile);
    ASSERT_FALSE(missing);
    // The path may appear in the message; it is the content of a token file that must not.
    EXPECT_NE(missing.error().message.find("/nope"), std::string::npos);

    // The value has separators but no entries. It is searched for in the message because other
    // settings do quote a bad value.
    auto blank = load({{"QIMO_API_TOKENS", ", ,"}});
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message.find(", ,"), std::string::npos) << "the value is not echoed";
}

}  // namespace
}  // namespace qimo

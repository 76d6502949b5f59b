#include "base/settings.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace qimo {
namespace {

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
    EXPECT_EQ(s->gatewayHosts.size(), 4u);
    EXPECT_EQ(s->signSalt.size(), 4u);
}

TEST(Settings, ReadsEveryVariable) {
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
    EXPECT_EQ(s->proxyListBaseURL, "http://127.0.0.1:9000");
    EXPECT_EQ(s->agentId, "42");
    EXPECT_EQ(s->signSalt, "0007");
}

TEST(Settings, RejectsUnusableValuesNamingTheVariable) {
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
    };
    for (const auto& [name, value] : cases) {
        auto s = load({{name, value}});
        ASSERT_FALSE(s) << name << "=" << value;
        EXPECT_NE(s.error().message.find(name), std::string::npos) << s.error().message;
    }
}

}  // namespace
}  // namespace qimo

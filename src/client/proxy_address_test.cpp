#include "client/proxy_address.hpp"

#include <gtest/gtest.h>

namespace qimo {
namespace {

struct GoodCase {
    const char* text;
    const char* scheme;
    const char* host;
    int port;
    bool hasCredentials;
    const char* user;
    const char* password;
};

class ProxyAddressGood : public ::testing::TestWithParam<GoodCase> {};

TEST_P(ProxyAddressGood, Parses) {
    const GoodCase& c = GetParam();
    auto proxy = parseProxyAddress(c.text);
    ASSERT_TRUE(proxy.has_value()) << proxy.error().text();
    EXPECT_EQ(proxy->scheme, c.scheme);
    EXPECT_EQ(proxy->host, c.host);
    EXPECT_EQ(proxy->port, c.port);
    EXPECT_EQ(proxy->hasCredentials, c.hasCredentials);
    EXPECT_EQ(proxy->user, c.user);
    EXPECT_EQ(proxy->password, c.password);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ProxyAddressGood,
    ::testing::Values(
        GoodCase{"http://127.0.0.1:8080", "http", "127.0.0.1", 8080, false, "", ""},
        GoodCase{"http://gw.example:10030", "http", "gw.example", 10030, false, "", ""},
        GoodCase{"http://127.0.0.1", "http", "127.0.0.1", 80, false, "", ""},
        GoodCase{"https://127.0.0.1", "https", "127.0.0.1", 443, false, "", ""},
        GoodCase{"HTTP://127.0.0.1:81/", "http", "127.0.0.1", 81, false, "", ""},
        GoodCase{"http://user:pa%40ss%3A@127.0.0.1:3128", "http", "127.0.0.1", 3128, true, "user",
                 "pa@ss:"},
        GoodCase{"http://us%20er@127.0.0.1:3128", "http", "127.0.0.1", 3128, true, "us er", ""},
        GoodCase{"http://a:b:c@h:1", "http", "h", 1, true, "a", "b:c"},
        GoodCase{"http://[::1]:3128", "http", "::1", 3128, false, "", ""},
        GoodCase{"http://[::1]", "http", "::1", 80, false, "", ""}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

struct BadCase {
    const char* text;
    const char* reason;  // a part of the error text
};

class ProxyAddressBad : public ::testing::TestWithParam<BadCase> {};

// Cases show as their proxy text in test listings.
void PrintTo(const GoodCase& c, std::ostream* out) { *out << c.text; }
void PrintTo(const BadCase& c, std::ostream* out) { *out << c.text; }

TEST_P(ProxyAddressBad, FailsWithReason) {
    const BadCase& c = GetParam();
    auto proxy = parseProxyAddress(c.text);
    ASSERT_FALSE(proxy.has_value()) << "parsed " << c.text;
    EXPECT_NE(proxy.error().text().find(c.reason), std::string::npos) << proxy.error().text();
    EXPECT_EQ(proxy.error().text().find("secret"), std::string::npos) << proxy.error().text();
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ProxyAddressBad,
    ::testing::Values(BadCase{"127.0.0.1:8080", "missing scheme"},
                      BadCase{"user:secret@127.0.0.1:8080", "missing scheme"},
                      BadCase{"socks5://127.0.0.1:1080", "scheme must be http or https"},
                      BadCase{"http://", "missing host"},
                      BadCase{"http://user:secret@:8080", "missing host"},
                      BadCase{"http://127.0.0.1:0", "port out of range"},
                      BadCase{"http://127.0.0.1:65536", "port out of range"},
                      BadCase{"http://127.0.0.1:80a", "invalid port"},
                      BadCase{"http://u:secret%zz@127.0.0.1:1", "invalid percent escape"},
                      BadCase{"http://127.0.0.1 :1", "invalid character"},
                      BadCase{"http://[::1", "missing ']'"},
                      BadCase{"http://[]:80", "invalid IPv6 address"},
                      BadCase{"http://[gw.example]:80", "invalid IPv6 address"},
                      BadCase{"http://a,b:1", "invalid host"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(ProxyAddress, NamesItselfByHostAndPortOnly) {
    auto proxy = parseProxyAddress("http://user:secret@127.0.0.1:3128");
    ASSERT_TRUE(proxy.has_value());
    EXPECT_EQ(proxy->hostPort(), "127.0.0.1:3128");
    EXPECT_EQ(proxy->urlWithoutCredentials(), "http://127.0.0.1:3128");
}

// The host is kept without brackets, as a target's is; the texts that put a port after it add
// them.
TEST(ProxyAddress, HostFormsWithAndWithoutBrackets) {
    struct Case {
        const char* text;
        const char* host;
        const char* hostPort;
        const char* url;
    };
    const Case cases[] = {
        {"http://[::1]:3128", "::1", "[::1]:3128", "http://[::1]:3128"},
        {"https://u:p@[fe80::1]", "fe80::1", "[fe80::1]:443", "https://[fe80::1]:443"},
        {"http://[::ffff:127.0.0.1]:8", "::ffff:127.0.0.1", "[::ffff:127.0.0.1]:8",
         "http://[::ffff:127.0.0.1]:8"},
        {"http://127.0.0.1:3128", "127.0.0.1", "127.0.0.1:3128", "http://127.0.0.1:3128"},
        // Brackets around an IPv4 address were always taken, and the address dialled.
        {"http://[127.0.0.1]:3128", "127.0.0.1", "127.0.0.1:3128", "http://127.0.0.1:3128"},
        {"http://gw.example", "gw.example", "gw.example:80", "http://gw.example:80"},
    };
    for (const Case& c : cases) {
        const Result<ProxyAddress> proxy = parseProxyAddress(c.text);
        ASSERT_TRUE(proxy.has_value()) << c.text;
        EXPECT_EQ(proxy->host, c.host) << c.text;
        EXPECT_EQ(proxy->hostPort(), c.hostPort) << c.text;
        EXPECT_EQ(proxy->urlWithoutCredentials(), c.url) << c.text;
    }
}

TEST(ProxyAddress, ErrorShowsTheTextWithoutItsCredentials) {
    auto proxy = parseProxyAddress("ftp://user:secret@127.0.0.1:3128");
    ASSERT_FALSE(proxy.has_value());
    EXPECT_EQ(proxy.error().text(),
              "parse proxy address \"ftp://***@127.0.0.1:3128\": scheme must be http or https");
}

struct TextFormCase {
    const char* text;
    const char* dropped;   // for the lines about a list's proxies
    const char* redacted;  // for error texts
    const char* masked;    // for the line naming the proxy a request uses
};

class ProxyTextForms : public ::testing::TestWithParam<TextFormCase> {};

// Both forms drop everything before the last "@", wherever it stands: a password holding an
// unescaped "/" must not show.
TEST_P(ProxyTextForms, HideWhatPrecedesTheLastAt) {
    EXPECT_EQ(hideCredentials(GetParam().text, CredentialForm::dropped), GetParam().dropped);
    EXPECT_EQ(hideCredentials(GetParam().text, CredentialForm::redacted), GetParam().redacted);
}

// The masked form is the address as parsed (the user shows, the password never); a text that
// does not parse is redacted.
TEST_P(ProxyTextForms, MaskedShowsTheParsedAddress) {
    EXPECT_EQ(hideCredentials(GetParam().text, CredentialForm::masked), GetParam().masked);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ProxyTextForms,
    ::testing::Values(TextFormCase{"10.0.0.1:8000", "10.0.0.1:8000", "10.0.0.1:8000",
                                   "10.0.0.1:8000"},
                      TextFormCase{"u:p@10.0.0.1:8000", "10.0.0.1:8000", "***@10.0.0.1:8000",
                                   "***@10.0.0.1:8000"},
                      TextFormCase{"http://u:p@h:1", "h:1", "http://***@h:1", "http://u:xxxxx@h:1"},
                      TextFormCase{"http://u:pa/ss@h:1", "h:1", "http://***@h:1", "http://***@h:1"},
                      TextFormCase{"http://a@b@h:1", "h:1", "http://***@h:1", "http://a%40b@h:1"},
                      TextFormCase{"https://u:p@[::1]:8443/x", "[::1]:8443/x",
                                   "https://***@[::1]:8443/x", "https://u:xxxxx@[::1]:8443"},
                      // "://" after the last "@" is not a scheme.
                      TextFormCase{"u@x://h", "x://h", "***@x://h", "***@x://h"},
                      TextFormCase{"", "", "", ""}));

// The split that both parsing and the password mask read the user-info by: within the
// authority, up to its last "@".
TEST(SplitProxyText, FindsUserInfoInsideTheAuthorityOnly) {
    struct Case {
        const char* text;
        std::size_t authorityStart;
        std::size_t authorityEnd;
        std::size_t at;
    };
    constexpr auto npos = std::string_view::npos;
    const Case cases[] = {
        {"http://u:p@h:1", 7, 14, 10}, {"http://h:1/x@y", 7, 10, npos}, {"u:p@h:1", 0, 7, 3},
        {"http://a@b@h?q", 7, 12, 10}, {"https://h#f@g", 8, 9, npos},   {"", 0, 0, npos},
    };
    for (const Case& c : cases) {
        const ProxyTextSplit split = splitProxyText(c.text);
        EXPECT_EQ(split.authorityStart, c.authorityStart) << c.text;
        EXPECT_EQ(split.authorityEnd, c.authorityEnd) << c.text;
        EXPECT_EQ(split.at, c.at) << c.text;
    }
}

// The mask and the parser agree on what the password is.
TEST(SplitProxyText, MaskHidesExactlyTheParsedPassword) {
    for (const char* text : {"http://user:pw@127.0.0.1:3128", "http://u:p@ss@127.0.0.1:1/x",
                             "https://:secret@[::1]:8443"}) {
        const auto parsed = parseProxyAddress(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        const std::string masked = hideCredentials(text, CredentialForm::masked);
        EXPECT_EQ(masked.find(parsed->password), std::string::npos) << masked;
        EXPECT_NE(masked.find(parsed->user + ":xxxxx@" + parsed->hostPort()), std::string::npos)
            << masked;
    }
}

}  // namespace
}  // namespace qimo

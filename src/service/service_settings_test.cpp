/*
 * Checks how environment variables become service settings: defaults, accepted spellings, refusals
 * and token files. The tests feed loadServiceSettings from a map instead of the process
 * environment, so they neither see nor change real variables. The later tests compare the loaders
 * with the setting declarations, and the declarations with the table in docs/settings.md. Together
 * they tie code, declarations and documentation to each other, so a changed default has to be
 * changed in each of them.
 */
#include "service/service_settings.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace qimo {
namespace {

// The returned function owns the map, and the pointers it gives out point into that map, so they
// are good only while the function lives.
GetEnv envOf(std::map<std::string, std::string> env) {
    return [env = std::move(env)](const char* name) -> const char* {
        auto it = env.find(name);
        // An unset name gives null and a name set to "" gives an empty string, as std::getenv
        // does. The difference counts: an unset QIMO_PORT means 8989, an empty one is refused.
        return it == env.end() ? nullptr : it->second.c_str();
    };
}

// Leaves out Environment's second argument, the file reader; loadWithFiles further down passes
// one.
Result<ServiceSettings> load(const std::map<std::string, std::string>& env) {
    return loadServiceSettings(Environment(envOf(env)));
}

TEST(Settings, DefaultsWhenNothingIsSet) {
    auto s = load({});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->front.port, 8989);
    EXPECT_EQ(s->proxies.gatewayPort, 10030);
    // For the hosts and the salt just the sizes are checked.
    EXPECT_EQ(s->proxies.gatewayHosts.size(), 4u);
    EXPECT_EQ(s->proxies.signSalt.size(), 4u);
}

TEST(Settings, ReadsEveryVariable) {
    // The ports differ from the defaults checked above, 18989 against 8989 and 20030 against
    // 10030, so a variable that was not read would show.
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
    EXPECT_EQ(s->front.port, 18989);
    EXPECT_EQ(s->marketplace.sellerHost, "127.0.0.1:4443");
    EXPECT_EQ(s->marketplace.searchHost, "localhost");
    EXPECT_EQ(s->marketplace.itemSiteHost, "item.test");
    // A marketplace host keeps its port and the brackets around an IPv6 address, unlike the listen
    // address in a later test.
    EXPECT_EQ(s->marketplace.shopHost, "[::1]:8443");
    // The blank after the comma is not part of the second host.
    EXPECT_EQ(s->proxies.gatewayHosts, (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));
    EXPECT_EQ(s->proxies.gatewayPort, 20030);
    // The trailing slash is dropped from the base URL.
    EXPECT_EQ(s->proxies.proxyListBaseURL, "http://127.0.0.1:9000");
    EXPECT_EQ(s->proxies.agentId, "42");
    // The salt stays text: read as a number, "0007" would lose its zeros.
    EXPECT_EQ(s->proxies.signSalt, "0007");
}

// Each value is tried alone with everything else unset, so a refusal can come from that value
// only. The error has to name the variable, since that is what an operator needs to find the
// setting.
TEST(Settings, RejectsUnusableValuesNamingTheVariable) {
    // Several values sit just past an edge: 65536 is one above the highest port, 86401 one second
    // more than a day, 2592001 one more than 30 days, 1048575 one byte below 1 MiB and
    // 1099511627777 one above 1 TiB. The salt is tried one character short and one too long.
    // Others have the wrong form: units such as "30s" or "16MiB", a scheme or path in a host, a
    // gateway host with a port, or "JSON" in capitals.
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
        {"QIMO_MAX_HEADER_BYTES", "0"},
        {"QIMO_MAX_HEADER_BYTES", "1 MiB"},
        {"QIMO_ISBN_SEARCHES", "together"},
        {"QIMO_ISBN_SEARCHES", ""},
        {"QIMO_ADMIN_ADDR", "localhost"},
        {"QIMO_ADMIN_ADDR", ":8990"},
        {"QIMO_ADMIN_ADDR", "127.0.0.1:0"},
        {"QIMO_SHUTDOWN_GRACE", "-1"},
        {"QIMO_SHUTDOWN_GRACE", "30s"},
        {"QIMO_SHUTDOWN_GRACE", "86401"},
        {"QIMO_API_TOKENS", " , "},
        {"QIMO_API_TOKENS", "short-token"},
        {"QIMO_API_TOKENS", "a-long-enough-token,with white-space-in-it"},
        {"QIMO_ADMIN_TOKENS", ""},
        {"QIMO_CLIENT_PROXY_ALLOW", ","},
        {"QIMO_CLIENT_PROXY_ALLOW", "proxy.test,10.0.0.0/99"},
        {"QIMO_LISTEN_ADDR", "localhost"},
        {"QIMO_LISTEN_ADDR", "127.0.0.1:8989"},
        {"QIMO_LISTEN_ADDR", ""},
        {"QIMO_HEADER_TIMEOUT", "0"},
        {"QIMO_HEADER_TIMEOUT", "30s"},
        {"QIMO_IDLE_TIMEOUT", "-1"},
        {"QIMO_IDLE_TIMEOUT", "1."},
        {"QIMO_WRITE_TIMEOUT", "86401"},
        {"QIMO_WRITE_TIMEOUT", "0.0001"},
        {"QIMO_MAX_CONNECTIONS", "0"},
        {"QIMO_MAX_CONNECTIONS", "many"},
        {"QIMO_ISBN_CACHE_TTL", "-1"},
        {"QIMO_ISBN_CACHE_TTL", "1h"},
        {"QIMO_ISBN_CACHE_NEGATIVE_TTL", "2592001"},
        {"QIMO_ISBN_CACHE_ENTRIES", "0"},
        {"QIMO_ISBN_CACHE_BYTES", "0"},
        {"QIMO_ISBN_CACHE_BYTES", "1048575"},
        {"QIMO_ISBN_CACHE_BYTES", "1099511627777"},
        {"QIMO_ISBN_CACHE_BYTES", "96MiB"},
        {"QIMO_ISBN_CACHE_BYTES", ""},
        {"QIMO_LOG_FORMAT", "JSON"},
        {"QIMO_LOG_FORMAT", ""},
        {"SSL_CERT_FILE", "/nonexistent/qimo-ca.pem"},
        {"SSL_CERT_FILE", "/dev/null"},
    };
    for (const auto& [name, value] : cases) {
        auto s = load({{name, value}});
        // Must be an ASSERT: reading error() of a successful result is undefined. It also ends the
        // test, so cases after the first accepted value are not tried.
        ASSERT_FALSE(s) << name << "=" << value;
        EXPECT_NE(s.error().message.find(name), std::string::npos) << s.error().message;
    }
}

// Loads twice: first with nothing set, to pin the defaults, then with other values, to show that
// they arrive and in which units.
TEST(Settings, OperationsSettingsAndTheirDefaults) {
    auto defaults = load({});
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->marketplace.maxResponseBytes, 16u * 1024 * 1024);
    // 1u << 20 is 1,048,576 bytes, 1 MiB.
    EXPECT_EQ(defaults->marketplace.maxHeaderBytes, 1u << 20);
    EXPECT_EQ(defaults->marketplace.isbnSearches, IsbnSearches::parallel);
    // The address is optional, so its presence is asserted before it is read.
    ASSERT_TRUE(defaults->admin.address);
    EXPECT_EQ(defaults->admin.address->host, "127.0.0.1");
    EXPECT_EQ(defaults->admin.address->port, 8990);
    EXPECT_EQ(defaults->front.shutdownGrace, std::chrono::seconds(30));
    EXPECT_TRUE(defaults->api.tokens.empty());
    EXPECT_TRUE(defaults->api.clientProxyAllow.empty());

    EXPECT_TRUE(defaults->admin.tokens.empty());
    EXPECT_EQ(defaults->front.listenAddr, "");
    EXPECT_EQ(defaults->front.limits.header, std::chrono::seconds(30));
    EXPECT_EQ(defaults->front.limits.idle, std::chrono::seconds(75));
    EXPECT_EQ(defaults->front.limits.write, std::chrono::seconds(60));
    EXPECT_EQ(defaults->front.maxConnections, 0u) << "derived from the open-file limit at start";
    EXPECT_EQ(defaults->isbnCache.ttl, std::chrono::seconds(0)) << "no cache unless asked for";
    EXPECT_EQ(defaults->isbnCache.negativeTtl, std::chrono::seconds(0));
    EXPECT_EQ(defaults->isbnCache.entries, 100'000u);
    // 96 << 20 is 100,663,296 bytes, 96 MiB.
    EXPECT_EQ(defaults->isbnCache.bytes, std::size_t{96} << 20);
    EXPECT_EQ(defaults->logFormat, LogFormat::text);

    // The token list is untidy on purpose, with blanks around the items and empty items at its
    // end.
    auto s = load({{"QIMO_MAX_RESPONSE_BYTES", "1024"},
                   {"QIMO_MAX_HEADER_BYTES", "4096"},
                   {"QIMO_ISBN_SEARCHES", "sequential"},
                   {"QIMO_ADMIN_ADDR", ""},
                   {"QIMO_SHUTDOWN_GRACE", "0"},
                   {"QIMO_API_TOKENS", " alpha-0123456789 ,beta-01234567890,, "},
                   {"QIMO_ADMIN_TOKENS", "scrape-0123456789"},
                   {"QIMO_CLIENT_PROXY_ALLOW", "proxy.test, *.corp.test,10.0.0.0/8"},
                   {"QIMO_LISTEN_ADDR", "[::1]"},
                   {"QIMO_HEADER_TIMEOUT", "0.25"},
                   {"QIMO_IDLE_TIMEOUT", "2"},
                   {"QIMO_WRITE_TIMEOUT", "1.5"},
                   {"QIMO_MAX_CONNECTIONS", "500"},
                   {"QIMO_ISBN_CACHE_TTL", "600"},
                   {"QIMO_ISBN_CACHE_NEGATIVE_TTL", "30"},
                   {"QIMO_ISBN_CACHE_ENTRIES", "5000"},
                   {"QIMO_ISBN_CACHE_BYTES", "1048576"},
                   {"QIMO_LOG_FORMAT", "json"}});
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->marketplace.maxResponseBytes, 1024u);
    EXPECT_EQ(s->marketplace.maxHeaderBytes, 4096u);
    EXPECT_EQ(s->marketplace.isbnSearches, IsbnSearches::sequential);
    EXPECT_FALSE(s->admin.address) << "an empty address turns the listener off";
    EXPECT_EQ(s->front.shutdownGrace, std::chrono::seconds(0));
    // Blanks are trimmed and empty items dropped, leaving two tokens, both exactly 16 bytes long,
    // the shortest length accepted. QIMO_GATEWAY_HOSTS is stricter: there "a,,b" is refused.
    EXPECT_EQ(s->api.tokens, (std::vector<std::string>{"alpha-0123456789", "beta-01234567890"}));
    EXPECT_EQ(s->admin.tokens, (std::vector<std::string>{"scrape-0123456789"}));
    // The brackets are removed here; this setting takes an address without a port.
    EXPECT_EQ(s->front.listenAddr, "::1");
    // Timeouts take fractions of a second: 0.25 is 250 ms and, below, 1.5 is 1500 ms.
    EXPECT_EQ(s->front.limits.header, std::chrono::milliseconds(250));
    EXPECT_EQ(s->front.limits.idle, std::chrono::seconds(2));
    EXPECT_EQ(s->front.limits.write, std::chrono::milliseconds(1500));
    EXPECT_EQ(s->front.maxConnections, 500u);
    EXPECT_EQ(s->isbnCache.ttl, std::chrono::seconds(600));
    EXPECT_EQ(s->isbnCache.negativeTtl, std::chrono::seconds(30));
    EXPECT_EQ(s->isbnCache.entries, 5000u);
    EXPECT_EQ(s->isbnCache.bytes, 1048576u);
    EXPECT_EQ(s->logFormat, LogFormat::json);
    // The allow-list is parsed here, once: a host, a suffix and a range.
    EXPECT_EQ(s->api.clientProxyAllow.hosts, (std::vector<std::string>{"proxy.test"}));
    // "*.corp.test" loses its star but keeps the dot.
    EXPECT_EQ(s->api.clientProxyAllow.suffixes, (std::vector<std::string>{".corp.test"}));
    EXPECT_EQ(s->api.clientProxyAllow.ranges.size(), 1u);

    // The address and the port are split at the colon after the bracket, and the brackets do not
    // stay in the host.
    auto v6 = load({{"QIMO_ADMIN_ADDR", "[::1]:9000"}});
    ASSERT_TRUE(v6);
    ASSERT_TRUE(v6->admin.address);
    EXPECT_EQ(v6->admin.address->host, "::1");
    EXPECT_EQ(v6->admin.address->port, 9000);
}

// A token variable starting with "@" names a file with one token on a line. The files come from a
// function handed to Environment, so nothing is read from disk in the cases that use it.
TEST(Settings, TokensFromAFileOneALineAndNeverEchoed) {
    auto readFile = [](const std::string& path) -> Result<std::string> {
        if (path == "/etc/qimo/tokens") {
            // One text covers the line forms: comments with and without blanks before them, a
            // carriage return before the line end, an empty line, blanks around a token, and a
            // last line without a line end.
            return std::string(
                "# retired on 2026-11-02:\n#old-token-0123456789\nfirst-0123456789\r\n\n second-0123456789 \n"
                "  # a comment after blanks\nthird-0123456789");
        }
        if (path == "/etc/qimo/short")
            return std::string("first-0123456789\nsecret-but-short\nsecret\n");
        // The second line is 20 bytes long, so its length is fine and the blank inside is what
        // gets it refused.
        if (path == "/etc/qimo/spaced")
            return std::string("first-0123456789\nsecret token 0123456\n");
        // Any other path fails as a missing file would, which the "/nope" case below uses.
        return fail("open {}: No such file or directory", path);
    };
    auto loadWithFiles = [&readFile](std::map<std::string, std::string> env) {
        return loadServiceSettings(Environment(envOf(std::move(env)), readFile));
    };
    auto s = loadWithFiles({{"QIMO_API_TOKENS", "@/etc/qimo/tokens"}});
    ASSERT_TRUE(s) << s.error().message;
    // Comment lines are skipped: a commented-out token is no longer a token.
    EXPECT_EQ(s->api.tokens, (std::vector<std::string>{"first-0123456789", "second-0123456789",
                                                       "third-0123456789"}));

    // A bad token stops the start, naming its line but never showing it.
    struct Bad {
        const char* file;
        const char* named;
        const char* secret;
    };
    for (Bad bad : {Bad{"@/etc/qimo/short", "line 3 is shorter than 16 bytes", "secret"},
                    Bad{"@/etc/qimo/spaced", "line 2 holds white space", "secret token"}}) {
        // Uses the admin variable, where the case above used the API one: both take the file form.
        auto refused = loadWithFiles({{"QIMO_ADMIN_TOKENS", bad.file}});
        ASSERT_FALSE(refused) << bad.file;
        EXPECT_NE(refused.error().message.find("QIMO_ADMIN_TOKENS"), std::string::npos)
            << refused.error().message;
        EXPECT_NE(refused.error().message.find(bad.named), std::string::npos)
            << refused.error().message;
        EXPECT_EQ(refused.error().message.find(bad.secret), std::string::npos)
            << refused.error().message;
    }

    auto missing = loadWithFiles({{"QIMO_API_TOKENS", "@/nope"}});
    ASSERT_FALSE(missing);
    // A path is no secret, so the message may show it, and has to for the file to be found.
    EXPECT_NE(missing.error().message.find("/nope"), std::string::npos);

    // A list of nothing but separators is refused rather than read as "no tokens".
    auto blank = load({{"QIMO_API_TOKENS", ", ,"}});
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message.find(", ,"), std::string::npos) << "the value is not echoed";
}

// An admin port that other machines can reach shows the process to them: it needs a token.
TEST(Settings, ANonLoopbackAdminAddressNeedsAdminTokens) {
    for (const char* address :
         {"127.0.0.1:8990", "127.1.2.3:8990", "[::1]:8990", "[::ffff:127.0.0.1]:8990", ""}) {
        EXPECT_TRUE(load({{"QIMO_ADMIN_ADDR", address}})) << address;
    }
    for (const char* address : {"0.0.0.0:8990", "10.0.0.5:8990", "[::]:8990", "localhost:8990"}) {
        auto refused = load({{"QIMO_ADMIN_ADDR", address}});
        ASSERT_FALSE(refused) << address;
        EXPECT_NE(refused.error().message.find("QIMO_ADMIN_TOKENS"), std::string::npos)
            << refused.error().message;
        // The same address loads once a token is set, so the refusal above was about the missing
        // token alone.
        EXPECT_TRUE(
            load({{"QIMO_ADMIN_ADDR", address}, {"QIMO_ADMIN_TOKENS", "scrape-0123456789"}}))
            << address;
    }
}

// What the rooms read is what they declare: every QIMO_* variable a room asks the environment for
// is declared once, and every declared one is asked for.
TEST(Settings, EachRoomReadsWhatItDeclares) {
    // A multiset keeps repeats, so a variable asked for twice would differ from its single
    // declaration in the comparison at the end.
    std::multiset<std::string> asked;
    ASSERT_TRUE(loadServiceSettings(Environment([&asked](const char* name) -> const char* {
        asked.insert(name);
        // Records the name and reports it as unset, so the load runs on defaults and succeeds.
        return nullptr;
    })));
    std::multiset<std::string> declared;
    for (const SettingDeclaration& setting : serviceSettingDeclarations()) {
        // Counted before the insert: 0 means that no earlier declaration used this name.
        EXPECT_EQ(declared.count(setting.name), 0u) << setting.name << " declared twice";
        declared.insert(setting.name);  // the trust store's two among them, read like the rest
        EXPECT_FALSE(setting.accepts.empty()) << setting.name;
        EXPECT_FALSE(setting.meaning.empty()) << setting.name;
        // A setting without a fixed default value has a null fallback and must explain itself in a
        // note instead.
        EXPECT_TRUE(setting.fallback != nullptr || !setting.defaultNote.empty())
            << setting.name << " shows no default";
    }
    EXPECT_EQ(asked, declared);
}

// A value set to what the reference shows as the default reads as the default does.
TEST(Settings, DeclaredDefaultsAreTheDefaults) {
    std::map<std::string, std::string> spelledOut;
    for (const SettingDeclaration& setting : serviceSettingDeclarations()) {
        // Settings without a fallback stay unset; their note is text for readers, not a value to
        // load.
        if (setting.fallback != nullptr) spelledOut[setting.name] = setting.fallback;
    }
    // Guards the comparison: with an empty map both loads would be the same and the checks below
    // would prove nothing.
    ASSERT_GE(spelledOut.size(), 20u);
    auto implicit = load({});
    auto explicitly = load(spelledOut);
    ASSERT_TRUE(implicit);
    ASSERT_TRUE(explicitly) << explicitly.error().message;
    EXPECT_EQ(explicitly->front.port, implicit->front.port);
    EXPECT_EQ(explicitly->front.limits.idle, implicit->front.limits.idle);
    // Compared with the numbers themselves, 16,777,216 bytes here and 1,048,576 below.
    EXPECT_EQ(explicitly->marketplace.maxResponseBytes, 16u << 20);
    EXPECT_EQ(explicitly->marketplace.maxHeaderBytes, 1u << 20);
    EXPECT_EQ(explicitly->proxies.gatewayHosts, implicit->proxies.gatewayHosts);
    EXPECT_EQ(explicitly->isbnCache.bytes, implicit->isbnCache.bytes);
}

// Returns the table with a line end after each row, or an empty string when the heading or the
// table is not there.
std::string referenceTableOf(const std::string& markdown) {
    // The table is the lines starting with "|" that follow the "## Reference" heading.
    const auto section = markdown.find("\n## Reference\n");
    if (section == std::string::npos) return {};
    // Starts one past the found line end, so the first line read is the heading itself; the check
    // below lets it pass by its text.
    std::istringstream lines(markdown.substr(section + 1));
    std::string line;
    std::string table;
    bool inTable = false;
    while (std::getline(lines, line)) {
        if (line.starts_with("|")) {
            inTable = true;
            // getline removed the line end, so it is put back; a last row without one gets one
            // too.
            table += line + "\n";
        } else if (inTable || (line.starts_with("## ") && line != "## Reference")) {
            // Stops at the first line after the table, so a second table is not taken in, or at
            // the next "## " heading if no table came before it.
            break;
        }
    }
    return table;
}

// docs/settings.md shows exactly what the rooms declare; on a change, paste the table printed here.
TEST(Settings, TheReferenceInTheDocsIsMadeFromTheDeclarations) {
    // The path is built from the source directory, not from the folder the test is started in.
    std::ifstream file(std::string(QIMO_SOURCE_DIR) + "/docs/settings.md");
    ASSERT_TRUE(file) << "docs/settings.md not found";
    std::stringstream text;
    text << file.rdbuf();
    const std::string expected = settingsReferenceTable(serviceSettingDeclarations());
    EXPECT_EQ(referenceTableOf(text.str()), expected)
        << "docs/settings.md's reference table differs from the declarations; it should read:\n"
        << expected;
    // The comparison notices a changed default.
    std::string changed = text.str();
    // Finds the first place in the whole document, so the port must not be written this way ahead
    // of the table: the change would then miss the table and the last check would fail.
    const auto port = changed.find("`8989`");
    ASSERT_NE(port, std::string::npos);
    // 6 is the four digits and the two backticks.
    changed.replace(port, 6, "`8988`");
    EXPECT_NE(referenceTableOf(changed), expected);
}

}  // namespace
}  // namespace qimo

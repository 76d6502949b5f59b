#pragma once

// Run-time settings, read once at start into an immutable value. Tests build their own value
// pointing at loopback fakes instead of touching the environment.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"

namespace qimo {

struct Settings {
    std::uint16_t port = 8989;
    // The public port's bind address (an IP address); empty: every interface.
    std::string listenAddr;
    std::string sellerHost;    // host[:port], reached over https
    std::string searchHost;    // host[:port], https
    std::string itemSiteHost;  // host[:port]; only used in the Referer of searches
    std::string shopHost;      // host[:port]; https://shopHost/ is the proxy probe target
    std::vector<std::string> gatewayHosts;  // the vendor gateways, primary first
    std::uint16_t gatewayPort = 10030;
    std::string proxyListBaseURL;  // http://host:port
    std::string agentId;           // decimal digits
    std::string signSalt;          // four decimal digits

    // Limit on one exchange's decoded response body, and on its response headers.
    std::uint64_t maxResponseBytes = std::uint64_t{16} << 20;
    // The admin listener (health, metrics, status page), host:port; empty turns it off.
    std::string adminAddr;
    // How long requests in flight may still run after SIGTERM/SIGINT.
    std::chrono::seconds shutdownGrace{30};
    // Opt-in: when not empty, the public endpoints require "Authorization: Bearer <one of them>".
    std::vector<std::string> apiTokens;
    // When not empty, the admin listener requires one of these; needed for a non-loopback address.
    std::vector<std::string> adminTokens;

    // The front's time limits: a request head (and body) must arrive within headerTimeout, a
    // keep-alive connection may wait idleTimeout for its next request, and a client must take an
    // answer within writeTimeout.
    std::chrono::milliseconds headerTimeout{std::chrono::seconds(30)};
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(75)};
    std::chrono::milliseconds writeTimeout{std::chrono::seconds(60)};
    // Client connections the public port keeps open at once; 0: derived from the open-file limit
    // at start.
    std::size_t maxConnections = 0;

    // Opt-in ISBN result cache: how long a found book is kept (0: no cache, no coalescing), how
    // long "nothing found" is kept (0: never), how many answers at most, and how many bytes at
    // most (the memory 100,000 real answers take, with room to spare).
    std::chrono::seconds isbnCacheTtl{0};
    std::chrono::seconds isbnCacheNegativeTtl{0};
    std::size_t isbnCacheEntries = 100'000;
    std::size_t isbnCacheBytes = std::size_t{96} << 20;

    LogFormat logFormat = LogFormat::text;
    // Opt-in: when not empty, the hosts, "*.suffix" patterns and CIDR ranges a client-given proxy
    // may name (entries as written; the access check parses them).
    std::vector<std::string> clientProxyAllow;
};

// The built-in defaults, used for every variable that is not set.
Settings defaultSettings();

// Reads the QIMO_* variables through getenv (a parameter so tests can feed their own).
// A set variable with an unusable value gives an error naming the variable.
// QIMO_API_TOKENS and QIMO_ADMIN_TOKENS may be "@FILE": readFile gives that file's text (a
// parameter for the same reason). Tokens are at least kMinTokenBytes long and hold no white space.
inline constexpr std::size_t kMinTokenBytes = 16;

// Whether the address text (as in QIMO_ADMIN_ADDR's host part, brackets allowed) is a loopback
// address: 127.0.0.0/8 or ::1.
bool isLoopbackAddress(std::string_view host);

using GetEnv = std::function<const char*(const char*)>;
using ReadFile = std::function<Result<std::string>(const std::string& path)>;
Result<Settings> loadSettings(const GetEnv& getenv, const ReadFile& readFile = {});

// The whole text of a file, or an error naming it.
Result<std::string> readTextFile(const std::string& path);

}  // namespace qimo

#pragma once

// Run-time settings, read once at start into an immutable value. Tests build their own value
// pointing at loopback fakes instead of touching the environment.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qimo {

struct Settings {
    std::uint16_t port = 8989;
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
    // Opt-in: when not empty, the hosts, "*.suffix" patterns and CIDR ranges a client-given proxy
    // may name (entries as written; the access check parses them).
    std::vector<std::string> clientProxyAllow;
};

// The built-in defaults, used for every variable that is not set.
Settings defaultSettings();

// Reads the QIMO_* variables through getenv (a parameter so tests can feed their own).
// A set variable with an unusable value gives an error naming the variable.
// QIMO_API_TOKENS may be "@FILE": readFile gives that file's text (a parameter for the same
// reason).
using GetEnv = std::function<const char*(const char*)>;
using ReadFile = std::function<Result<std::string>(const std::string& path)>;
Result<Settings> loadSettings(const GetEnv& getenv, const ReadFile& readFile = {});

// The whole text of a file, or an error naming it.
Result<std::string> readTextFile(const std::string& path);

}  // namespace qimo

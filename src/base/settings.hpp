#pragma once

// Run-time settings, read once at start into an immutable value. Tests build their own value
// pointing at loopback fakes instead of touching the environment.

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
};

// The built-in defaults, used for every variable that is not set.
Settings defaultSettings();

// Reads the QIMO_* variables through getenv (a parameter so tests can feed their own).
// A set variable with an unusable value gives an error naming the variable.
using GetEnv = std::function<const char*(const char*)>;
Result<Settings> loadSettings(const GetEnv& getenv);

}  // namespace qimo

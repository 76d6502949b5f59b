#pragma once

// The 小象代理 vendor's rotating gateways: the client's vendor account goes into the proxy
// address, one gateway drawn at random is probed, and the others are tried in random order
// when it fails.

#include <string>

#include "base/error.hpp"
#include "base/settings.hpp"

namespace qimo {

// "http://user:password@server:port", user and password form-encoded.
std::string calfElephantProxyAddress(const Settings& settings, const std::string& username,
                                     const std::string& password, const std::string& server);

// One of settings.gatewayHosts, drawn uniformly.
std::string randomServer(const Settings& settings);

// A probed gateway address for the account, failing over to the other gateways.
Result<std::string> buildCalfElephantProxyURL(const Settings& settings,
                                              const std::string& username,
                                              const std::string& password);

// Probes every gateway except failedServer, in random order, and gives the first that passes.
Result<std::string> tryNextCalfElephantProxy(const Settings& settings,
                                             const std::string& username,
                                             const std::string& password,
                                             const std::string& failedServer);

}  // namespace qimo

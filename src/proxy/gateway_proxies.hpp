#pragma once

// The 小象代理 vendor's rotating gateways: the client's vendor account goes into the proxy
// address, one gateway drawn at random is probed, and the others are tried in random order
// when it fails.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/error.hpp"
#include "proxy/proxy_context.hpp"
#include "proxy/proxy_settings.hpp"

namespace qimo {

// "http://user:password@server:port", user and password form-encoded.
std::string calfElephantProxyAddress(const ProxySettings& settings, const std::string& username,
                                     const std::string& password, const std::string& server);

// One of the settings' gatewayHosts, drawn uniformly.
std::string randomServer(const ProxyContext& context);

// A probed gateway address for the account, failing over to the other gateways.
boost::asio::awaitable<Result<std::string>> buildCalfElephantProxyURL(const ProxyContext& context,
                                                                      std::string username,
                                                                      std::string password);

// Probes every gateway except failedServer, in random order, one after another, and gives the
// first that passes.
boost::asio::awaitable<Result<std::string>> tryNextCalfElephantProxy(const ProxyContext& context,
                                                                     std::string username,
                                                                     std::string password,
                                                                     std::string failedServer);

}  // namespace qimo

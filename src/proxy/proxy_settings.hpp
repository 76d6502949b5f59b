#pragma once

// The settings of the two ways to a proxy: the vendor gateways and the proxy-list service.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/setting.hpp"

namespace qimo {

struct ProxySettings {
    std::vector<std::string> gatewayHosts;  // the vendor gateways, primary first
    std::uint16_t gatewayPort = 0;
    std::string proxyListBaseURL;  // http://host:port
    std::string agentId;           // decimal digits
    std::string signSalt;          // four decimal digits
};

std::span<const SettingDeclaration> proxySettingDeclarations();

Result<ProxySettings> loadProxySettings(const Environment& env);

// The settings as they are when nothing is set (the placeholder gateways and list service).
ProxySettings defaultProxySettings();

}  // namespace qimo

#pragma once

// The settings the public API reads: the tokens its endpoints require and the proxies a client
// may name.

#include <span>
#include <string>
#include <vector>

#include "api/client_proxy_allow.hpp"
#include "base/error.hpp"
#include "base/setting.hpp"

namespace qimo {

struct ApiSettings {
    // When not empty, the public endpoints require "Authorization: Bearer <one of them>".
    std::vector<std::string> tokens;
    // What a client-given proxy may name; empty: any proxy, used as given.
    ProxyAllowList clientProxyAllow;
};

std::span<const SettingDeclaration> apiSettingDeclarations();

Result<ApiSettings> loadApiSettings(const Environment& env);

}  // namespace qimo

#pragma once

// Every room's settings, gathered once at start: each room declares and parses its own, and this
// is the one place that reads them all, in the order the settings reference lists them.

#include <vector>

#include "admin/admin_settings.hpp"
#include "api/api_settings.hpp"
#include "api/isbn/cache_settings.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/setting.hpp"
#include "client/trust_store_settings.hpp"
#include "http/front_settings.hpp"
#include "proxy/proxy_settings.hpp"
#include "upstream/marketplace_settings.hpp"

namespace qimo {

struct ServiceSettings {
    FrontSettings front;
    AdminSettings admin;
    ApiSettings api;
    MarketplaceSettings marketplace;
    ProxySettings proxies;
    IsbnCacheSettings isbnCache;
    LogFormat logFormat = LogFormat::text;
    TrustStoreSettings trustStore;
};

// The first unusable value stops the reading with an error naming its variable.
Result<ServiceSettings> loadServiceSettings(const Environment& env);

// Every variable the service reads, room by room: what the settings reference is made of.
std::vector<SettingDeclaration> serviceSettingDeclarations();

}  // namespace qimo

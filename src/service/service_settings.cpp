/*
 * Gathers the settings of all rooms into one struct, and their declarations into one list. Each
 * room's loader returns its own result; take moves a good one into its member and turns a bad one
 * into a status. The two functions name the rooms in the same order, and a new room has to be
 * added to both.
 */
#include "service/service_settings.hpp"

#include "base/log_settings.hpp"

namespace qimo {

namespace {

// Keeps a room's parsed settings, or the room's error.
template <typename T>
Status take(Result<T> loaded, T& target) {
    // On failure target keeps its earlier value.
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    target = std::move(*loaded);
    return {};
}

}  // namespace

Result<ServiceSettings> loadServiceSettings(const Environment& env) {
    ServiceSettings s;
    // The braced list is evaluated in full, left to right, before the loop starts: every room is
    // read even if an earlier one failed, and the first error in this order is returned. The loop
    // variable is a copy because list elements are const, and so its error can be moved out.
    for (Status status :
         {take(loadFrontSettings(env), s.front), take(loadAdminSettings(env), s.admin),
          take(loadApiSettings(env), s.api), take(loadMarketplaceSettings(env), s.marketplace),
          take(loadProxySettings(env), s.proxies), take(loadIsbnCacheSettings(env), s.isbnCache),
          take(loadLogFormat(env), s.logFormat), take(loadTrustStoreSettings(env), s.trustStore)}) {
        if (!status) return std::unexpected(std::move(status.error()));
    }
    return s;
}

std::vector<SettingDeclaration> serviceSettingDeclarations() {
    std::vector<SettingDeclaration> all;
    for (auto room : {frontSettingDeclarations(), adminSettingDeclarations(),
                      apiSettingDeclarations(), marketplaceSettingDeclarations(),
                      proxySettingDeclarations(), isbnCacheSettingDeclarations(),
                      logSettingDeclarations(), trustStoreSettingDeclarations()}) {
        all.insert(all.end(), room.begin(), room.end());
    }
    return all;
}

}  // namespace qimo

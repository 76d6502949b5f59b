#pragma once

// The settings of the marketplace side: its hosts, the most one answer may carry, and whether an
// ISBN lookup's two searches run at once.

#include <cstdint>
#include <span>
#include <string>

#include "base/error.hpp"
#include "base/setting.hpp"

namespace qimo {

enum class IsbnSearches { parallel, sequential };

struct MarketplaceSettings {
    std::string sellerHost;    // host[:port], reached over https
    std::string searchHost;    // host[:port], https
    std::string itemSiteHost;  // host[:port]; only used in the Referer of searches
    std::string shopHost;      // host[:port]; https://shopHost/ is the proxy probe target
    // Limits on one upstream answer (the marketplace's, the proxy list's, the probes'): its
    // decoded body, and its head and trailer (never more than maxResponseBytes either).
    std::uint64_t maxResponseBytes = 0;
    std::uint64_t maxHeaderBytes = 0;
    // The two searches of an ISBN lookup at once (two connections through the proxy together),
    // or one after the other (QIMO_ISBN_SEARCHES).
    IsbnSearches isbnSearches = IsbnSearches::parallel;
};

std::span<const SettingDeclaration> marketplaceSettingDeclarations();

Result<MarketplaceSettings> loadMarketplaceSettings(const Environment& env);

// The settings as they are when nothing is set (the placeholder hosts); tests point the hosts
// they need at their fakes.
MarketplaceSettings defaultMarketplaceSettings();

}  // namespace qimo

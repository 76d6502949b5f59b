#pragma once

// What every marketplace lookup sends: a browser's headers beside its own Cookie, Referer and,
// for the seller back office, Origin.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/exchange.hpp"

namespace qimo {

// User-Agent, Accept and Accept-Language of a desktop browser.
Headers browserHeaders();

// "https://" + host
std::string httpsOrigin(std::string_view host);

// A GET to a marketplace host as a browser sends it: Cookie, the browser headers, Referer and,
// when origin is not empty, Origin, in that order.
struct MarketplaceGet {
    std::string url;
    std::string cookie;
    std::string referer;
    std::string origin;  // "" sends no Origin
    std::string proxy;
    std::chrono::milliseconds timeout{30'000};
    std::uint64_t maxResponseBytes = ExchangeRequest{}.maxResponseBytes;  // settings' value
    std::uint64_t maxHeaderBytes = ExchangeRequest{}.maxHeaderBytes;      // settings' value
    std::vector<PinnedHost> pinnedAddresses = {};                         // see ExchangeRequest
};
ExchangeRequest marketplaceRequest(MarketplaceGet get);

}  // namespace qimo

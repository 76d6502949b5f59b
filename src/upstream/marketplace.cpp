/*
 * Builds the GET requests sent to marketplace hosts. marketplaceRequest takes its argument by
 * value and moves the strings and pinned addresses out of it, while the order of its header
 * appends fixes the order in the request.
 */
#include "upstream/marketplace.hpp"

#include <utility>

namespace qimo {

Headers browserHeaders() {
    return {
        {"User-Agent",
         "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/91.0.4472.124 Safari/537.36"},
        {"Accept", "application/json, text/plain, */*"},
        {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"},
    };
}

std::string httpsOrigin(std::string_view host) { return "https://" + std::string(host); }

ExchangeRequest marketplaceRequest(MarketplaceGet get) {
    ExchangeRequest request;
    request.url = std::move(get.url);
    request.proxy = std::move(get.proxy);
    request.timeout = get.timeout;
    request.maxResponseBytes = get.maxResponseBytes;
    request.maxHeaderBytes = get.maxHeaderBytes;
    request.pinnedAddresses = std::move(get.pinnedAddresses);
    request.headers.emplace_back("Cookie", std::move(get.cookie));
    // browserHeaders() returns a new list per call and the loop keeps that temporary alive, so
    // moving its strings out affects no other request.
    for (auto& header : browserHeaders()) request.headers.push_back(std::move(header));
    request.headers.emplace_back("Referer", std::move(get.referer));
    if (!get.origin.empty()) request.headers.emplace_back("Origin", std::move(get.origin));
    return request;
}

}  // namespace qimo

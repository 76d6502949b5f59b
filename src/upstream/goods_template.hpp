#pragma once

// The seller back office's template fields of one item: one upstream exchange and the judgement
// of its answer.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "client/proxy_address.hpp"  // maskProxyPassword, for the "使用代理" line
#include "upstream/exchange_metrics.hpp"
#include "upstream/marketplace_settings.hpp"

namespace qimo {

// The marketplace's whole answer object when its "status" is the number 1. proxyPins are
// "host:port:address" entries that answer the lookup of the proxy's name (see UpstreamRequest).
boost::asio::awaitable<Result<Json>> outGetGoodsTplMsgLinux(
    const MarketplaceSettings& settings, std::string token, std::string itemId, std::string proxy,
    std::vector<std::string> proxyPins = {}, const ExchangeMetrics* metrics = nullptr,
    RequestTag tag = {});

}  // namespace qimo

#pragma once

// The seller back office's template fields of one item: one upstream exchange and the judgement
// of its answer.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "client/pinned_host.hpp"
#include "client/proxy_address.hpp"  // hideCredentials, for the "使用代理" line
#include "upstream/exchange_metrics.hpp"
#include "upstream/marketplace_settings.hpp"

namespace qimo {

// What one request for an item's template asks for: the caller's session, the item, and the proxy
// the exchange goes through ("" for none). proxyPins give the addresses the proxy's name is
// dialled at instead of looked up (see ExchangeRequest).
struct GoodsTemplateQuery {
    std::string token;
    std::string itemId;
    std::string proxy;
    std::vector<PinnedHost> proxyPins = {};
};

// What the request works with. settings must outlive it.
struct GoodsTemplateContext {
    const MarketplaceSettings& settings;
    const ExchangeMetrics* metrics = nullptr;  // counts the exchange when set
    RequestTag tag = {};                       // whose request it is, on every line it logs
};

// The marketplace's whole answer object when its "status" is the number 1.
boost::asio::awaitable<Result<Json>> outGetGoodsTplMsgLinux(GoodsTemplateQuery query,
                                                            GoodsTemplateContext context);

}  // namespace qimo

#pragma once

// The two-stage ISBN search: the book library for bibliographic data and the large cover, then
// the product listings for the small cover and the ISBN.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "base/error.hpp"
#include "base/log.hpp"
#include "client/exchange_failure.hpp"
#include "upstream/book_info.hpp"
#include "upstream/exchange_metrics.hpp"
#include "upstream/marketplace_settings.hpp"

namespace qimo {

// Draws a uniformly random integer in 0..maxInclusive. The default is a generator shared by all
// lookups (not the proxy code's random source) and safe from concurrent threads.
using ListingDraw = std::function<std::int64_t(std::int64_t maxInclusive)>;
std::int64_t defaultListingDraw(std::int64_t maxInclusive);

// What one lookup asks for: the caller's session, the ISBN, and the proxy both searches go
// through ("" for none).
struct IsbnLookupQuery {
    std::string token;
    std::string isbn;
    std::string proxy;
};

// What a lookup works with. settings must outlive the lookup.
struct IsbnLookupContext {
    const MarketplaceSettings& settings;
    ListingDraw draw = defaultListingDraw;
    const ExchangeMetrics* metrics = nullptr;  // counts the two searches when set
    RequestTag tag = {};                       // whose request it is, on every line the lookup logs
};

// Why a lookup gave no book. Callers decide on it; the error's text is what the answer shows.
enum class IsbnLookupOutcome {
    proxyFailure,      // the proxy could not be reached or used ("代理连接失败")
    exchangeFailed,    // a search's exchange failed otherwise
    httpStatus,        // a search was answered with a status other than 200
    undecodable,       // a search's answer was not the JSON expected
    marketplaceError,  // the marketplace answered with its failure type
    nothingFound,      // no listing with pictures ("查询失败，没有数据！")
};

struct IsbnLookupError : Error {
    IsbnLookupOutcome outcome = IsbnLookupOutcome::exchangeFailed;
};

using IsbnLookupResult = std::expected<BookInfo, IsbnLookupError>;

// Whether a failed exchange points at the proxy rather than the marketplace: the proxy could not
// be looked up, connected to or spoken TLS with; it asked for credentials in answer to CONNECT;
// or, whoever the peer, a wait ran out (lookup, connect, the connection's deadline) or a
// connection was refused, which through a proxy is most often the proxy's doing.
bool isProxyFailure(const ExchangeFailure& failure);

// Runs on the caller's executor. Both searches go through the query's proxy, each on a connection
// of its own: at once (a failed library search stops the listing search), or one after the other
// when settings.isbnSearches is sequential. Cancelling the caller stops both.
boost::asio::awaitable<IsbnLookupResult> OutGetImageByIsbns(IsbnLookupQuery query,
                                                            IsbnLookupContext context);

}  // namespace qimo

#pragma once

// The two-stage ISBN search: the book library for bibliographic data and the large cover, then
// the product listings for the small cover and the ISBN.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/settings.hpp"
#include "upstream/book_info.hpp"
#include "upstream/exchange_metrics.hpp"

namespace qimo {

// Draws a uniformly random integer in 0..maxInclusive. The default is a generator shared by all
// lookups (not the proxy code's random source) and safe from concurrent threads.
using ListingDraw = std::function<std::int64_t(std::int64_t maxInclusive)>;
std::int64_t defaultListingDraw(std::int64_t maxInclusive);

// Runs on the caller's executor; the two searches go one after the other through proxy. Its
// log lines carry tag.
boost::asio::awaitable<Result<BookInfo>> OutGetImageByIsbns(
    const Settings& settings, std::string token, std::string isbn, std::string proxy,
    ListingDraw draw = defaultListingDraw, const ExchangeMetrics* metrics = nullptr,
    RequestTag tag = {});

}  // namespace qimo

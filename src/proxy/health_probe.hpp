#pragma once

// A proxy is judged by fetching the marketplace's shop page through it; every probe's outcome
// is recorded in the health registry under the proxy's host.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "base/error.hpp"
#include "proxy/proxy_context.hpp"

namespace qimo {

// How long one probe may take.
inline constexpr std::chrono::milliseconds kProbeTimeout{10'000};

// GET https://shopHost/ through proxyURL, recorded in context.registry. Succeeds on status 200.
// Error texts name the proxy by host:port only, never with its credentials.
boost::asio::awaitable<Status> checkProxyHealth(const ProxyContext& context, std::string proxyURL);

}  // namespace qimo

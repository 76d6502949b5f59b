#pragma once

// One hop of an exchange: one request on one fresh connection, direct or through the proxy (a
// CONNECT tunnel for an https target, the absolute form for an http one), TLS verified against
// the shared context, and the response read under the size limit. What it learnt, an answer or
// where it failed (a typed failure), comes back for the exchange to follow or to report.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/dial.hpp"
#include "client/exchange_failure.hpp"
#include "client/proxy_address.hpp"
#include "client/response_reader.hpp"
#include "client/target_url.hpp"

namespace qimo {

struct HopPlan {
    const TargetUrl& target;
    const std::optional<ProxyAddress>& proxy;
    const std::vector<std::string>& headerLines;  // the caller's part, "Name: value" each
    std::string cookie;                           // the Cookie line's value; "" for none
    std::chrono::milliseconds timeout;
    ResponseLimits limits;  // of the target's answer; a proxy's answer to CONNECT gets less
    const std::vector<PinnedHost>& pins;
};

struct HopResult {
    std::optional<ExchangeFailure> failure;  // none when the hop was answered

    int statusCode = 0;
    std::string status;
    std::string body;
    std::vector<std::string> setCookies;
    std::string location;
};

// The request as sent: "GET TARGET HTTP/1.1", Host, the proxy's credentials when the request
// goes to the proxy itself, Accept-Encoding, the Cookie line, then the caller's lines.
std::string requestText(const HopPlan& plan);

// The CONNECT request that opens the tunnel to the target.
std::string tunnelRequestText(const TargetUrl& target, const ProxyAddress& proxy);

// A proxy's answer to CONNECT is a status line and a few fields: its head may hold this much at
// most (or the target's head limit, when that is smaller).
inline constexpr std::uint64_t kMaxTunnelAnswerHeadBytes = std::uint64_t{64} * 1024;

// Runs the hop. Throws operation_aborted when the awaiting coroutine is cancelled: the
// connection is closed by then.
boost::asio::awaitable<HopResult> runHop(const HopPlan& plan);

}  // namespace qimo

#pragma once

// One outbound GET exchange: fresh client state, optional proxy, a time limit, and an outcome of
// status, body and the ordered list of errors. Exchanges run as coroutines on an io_context, each
// hop on a connection of its own; any number of io_contexts (one thread each) may run exchanges
// at once, each thread with a TLS context of its own.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "client/exchange_failure.hpp"
#include "client/pinned_host.hpp"
#include "client/request_headers.hpp"

namespace qimo {

struct ExchangeRequest {
    std::string url;    // absolute http(s) URL; its query is re-encoded before sending
    Headers headers;    // a later pair with the same name replaces the earlier value
    std::string proxy;  // "http://[user:pass@]host[:port]"; empty for a direct connection
    std::chrono::milliseconds timeout{30'000};  // connect limit and per-connection deadline
    // Most decoded body bytes one response may bring, and most bytes its head (status line and
    // fields) or its trailer may hold: the smaller of this and maxResponseBytes. Past either the
    // exchange stops reading, closes the connection and fails.
    std::uint64_t maxResponseBytes = std::uint64_t{16} << 20;
    std::uint64_t maxHeaderBytes = std::uint64_t{1} << 20;
    // Names that the exchange dials at these addresses instead of looking them up, so that an
    // address checked before the exchange is the one it connects to. Empty: none.
    std::vector<PinnedHost> pinnedAddresses;
};

struct ExchangeResult {
    // Set when the exchange failed: what failed, where and why. Decide on this, never on the
    // texts of errors, which are made from it (failureErrors) for people and logs.
    std::optional<ExchangeFailure> failure;
    ErrorList errors;  // empty on success; then the members below describe the last response
    int statusCode = 0;
    std::string status;  // "404 Not Found": code, space, reason phrase
    std::string body;
    // The exchange failed before it sent anything, for a want of this process's own (no file
    // descriptor came free within its time limit): it says nothing about the peer.
    bool notSent = false;
};

// Runs the exchange from a coroutine. The coroutine's executor must belong to an io_context that
// one thread runs. No thread blocks on it. When the awaiting coroutine is cancelled (a
// cancellation slot), the exchange stops at once, closes its connection and throws
// boost::system::system_error with operation_aborted, as Asio's own operations do.
boost::asio::awaitable<ExchangeResult> runExchange(ExchangeRequest request);

// Process-wide set-up of the HTTP client (the trust store, the first TLS context and the name
// resolver), so that what cannot be set up shows at start. Runs once;
// main calls it before starting any thread, and runExchange calls it too for programs that don't.
void initExchange();

}  // namespace qimo

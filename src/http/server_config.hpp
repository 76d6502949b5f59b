#pragma once

// How a server listens, serves and drains: what its owner chooses, and what the connections read.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "base/descriptor_budget.hpp"
#include "http/handler.hpp"

namespace qimo {

// The front's time limits.
struct FrontLimits {
    std::chrono::milliseconds header{std::chrono::seconds(30)};  // the request head and body
    std::chrono::milliseconds idle{std::chrono::seconds(75)};    // waiting for the next request
    std::chrono::milliseconds write{std::chrono::seconds(60)};   // the client taking an answer
};

struct ServerConfig {
    std::string host;           // empty: all interfaces (dual-stack); otherwise this address only
    std::uint16_t port = 8989;  // 0: an ephemeral port (tests)
    unsigned ioThreads = 2;
    // How long requests in flight may still run once the drain has begun.
    std::chrono::milliseconds shutdownGrace{std::chrono::seconds(30)};
    // SIGTERM and SIGINT begin the drain; a second one ends it at once, abandoning what still runs.
    // Only the process's main listener takes the signals.
    bool handleSignals = false;
    FrontLimits limits;
    // Client connections open at once; at it a slot is freed or accepting pauses.
    std::size_t maxConnections = std::numeric_limits<std::size_t>::max();
    // The process's descriptors, shared with upstream work: a connection counts in it, and
    // accepting pauses while it has none free. None: only the cap counts.
    DescriptorBudget* descriptors = nullptr;
    // The label of the endpoint a path belongs to, for log lines (a string literal); none: no
    // label. Every answer to a request carries its id in X-Request-Id either way.
    std::function<std::string_view(std::string_view path)> endpointLabel = {};
    // The answer to a request whose handler threw; the exception's text goes only to the log.
    HttpResponse internalError{500, std::string(kPlainTextContentType),
                               "500 Internal Server Error"};
};

}  // namespace qimo

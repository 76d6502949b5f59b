#pragma once

// Finished outbound exchanges by peer and outcome: qimo_upstream_exchanges_total; and each peer's
// last failure with its text, for the status page.

#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/metrics.hpp"

namespace qimo {

enum class Peer { seller, search, shop, proxyList };

std::string_view peerLabel(Peer peer);  // "seller", "search", "shop", "proxy_list"

// The outcome label of exchanges and of the proxy probes made of them: "ok" or "failed".
std::string_view outcomeLabel(bool ok);

class ExchangeMetrics {
  public:
    // Declares the family in registry with every peer's series, ok and failed.
    explicit ExchangeMetrics(MetricsRegistry& registry);

    // Safe from any thread.
    void exchangeFinished(Peer peer, bool ok) const;
    // The same, with the exchange's errors (none: it went well) kept as the peer's last failure.
    void exchangeFinished(Peer peer, const ErrorList& errors) const;

    // A peer's most recent failed exchange: when, and its errors as the answers word them.
    struct LastFailure {
        Peer peer = Peer::seller;
        std::chrono::system_clock::time_point time{};
        std::string text;  // empty when the caller gave no errors
    };
    // Those peers that have failed since start, in the order of Peer.
    std::vector<LastFailure> lastFailures() const;

    // The longest failure text kept; longer ones are cut at a character boundary.
    static constexpr std::size_t kFailureTextLimit = 400;

  private:
    static constexpr std::size_t kPeerCount = 4;
    // [peer][ok]
    std::array<std::array<Counter, 2>, kPeerCount> exchanges_;
    // Taken only when an exchange fails, so the exchanges that go well never wait on it.
    mutable std::mutex failuresMutex_;
    mutable std::array<std::optional<LastFailure>, kPeerCount> lastFailures_{};
};

}  // namespace qimo

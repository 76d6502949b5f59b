/*
 * Counts finished exchanges in one counter per peer and outcome, and keeps each peer's latest
 * failure in a slot that its next failure overwrites. The constructor registers the counters, both
 * exchangeFinished overloads update them and the slots, and lastFailures copies the filled slots
 * out. Counters and slots are both indexed by the numeric value of Peer, so the enumerators must
 * stay 0 to 3 without gaps. Only the slots are guarded by failuresMutex_.
 */
#include "upstream/exchange_metrics.hpp"

#include <string>

#include "base/text_form.hpp"
#include "base/utf8.hpp"

namespace qimo {

namespace {

// Failed comes first and ok second, to match the index ok ? 1 : 0 used when counting.
std::array<Counter, 2> peerExchangeSeries(const CounterFamily& family, Peer peer) {
    const std::string peerName(peerLabel(peer));
    return {family.add({{"peer", peerName}, {"outcome", std::string(outcomeLabel(false))}}),
            family.add({{"peer", peerName}, {"outcome", std::string(outcomeLabel(true))}})};
}

}  // namespace

std::string_view peerLabel(Peer peer) {
    switch (peer) {
        case Peer::seller:
            return "seller";
        case Peer::search:
            return "search";
        case Peer::shop:
            return "shop";
        case Peer::proxyList:
            break;
    }
    return "proxy_list";
}

std::string_view outcomeLabel(bool ok) { return ok ? "ok" : "failed"; }

ExchangeMetrics::ExchangeMetrics(MetricsRegistry& registry)
    : exchanges_([&registry] {
          const CounterFamily family = registry.counterFamily(
              "qimo_upstream_exchanges_total", "Finished outbound exchanges by peer and outcome.");
          // Must follow the order of Peer: Peer::shop is 2 and so picks the third pair.
          return std::array{
              peerExchangeSeries(family, Peer::seller), peerExchangeSeries(family, Peer::search),
              peerExchangeSeries(family, Peer::shop), peerExchangeSeries(family, Peer::proxyList)};
      }()) {}

void ExchangeMetrics::exchangeFinished(Peer peer, bool ok) const {
    exchanges_[static_cast<std::size_t>(peer)][ok ? 1 : 0].increment();
    if (ok) return;
    const auto now = std::chrono::system_clock::now();
    std::lock_guard lock(failuresMutex_);
    // The empty text also replaces the text of an earlier failure.
    lastFailures_[static_cast<std::size_t>(peer)] = LastFailure{peer, now, {}};
}

void ExchangeMetrics::exchangeFinished(Peer peer, const ErrorList& errors) const {
    if (errors.empty()) {
        exchangeFinished(peer, true);
        return;
    }
    exchanges_[static_cast<std::size_t>(peer)][0].increment();
    // Formatted before the lock is taken, so other threads wait only for the move into the slot.
    LastFailure failure{peer, std::chrono::system_clock::now(),
                        std::string(utf8Prefix(formatErrorList(errors), kFailureTextLimit))};
    std::lock_guard lock(failuresMutex_);
    lastFailures_[static_cast<std::size_t>(peer)] = std::move(failure);
}

std::vector<ExchangeMetrics::LastFailure> ExchangeMetrics::lastFailures() const {
    std::lock_guard lock(failuresMutex_);
    std::vector<LastFailure> failures;
    for (const std::optional<LastFailure>& failure : lastFailures_) {
        if (failure) failures.push_back(*failure);
    }
    return failures;
}

}  // namespace qimo

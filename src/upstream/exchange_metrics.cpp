#include "upstream/exchange_metrics.hpp"

#include <string>

namespace qimo {

namespace {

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
          return std::array{
              peerExchangeSeries(family, Peer::seller), peerExchangeSeries(family, Peer::search),
              peerExchangeSeries(family, Peer::shop), peerExchangeSeries(family, Peer::proxyList)};
      }()) {}

void ExchangeMetrics::exchangeFinished(Peer peer, bool ok) const {
    exchanges_[static_cast<std::size_t>(peer)][ok ? 1 : 0].increment();
}

}  // namespace qimo

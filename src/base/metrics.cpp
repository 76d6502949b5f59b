#include "base/metrics.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "base/log.hpp"

namespace qimo {

namespace {

constexpr std::array kEndpoints{Endpoint::goodsTemplate, Endpoint::outGetImageByIsbn,
                                Endpoint::other};
constexpr std::array kPeers{Peer::seller, Peer::search, Peer::shop, Peer::proxyList};
constexpr std::array kProbeKinds{ProbeKind::gateway, ProbeKind::listed};

// Seconds; an exchange may take up to its 30 s limit, and a proxy-list request several probes.
const prometheus::Histogram::BucketBoundaries kDurationBuckets{
    0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};

double unixSeconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

std::string_view endpointLabel(Endpoint endpoint) {
    switch (endpoint) {
        case Endpoint::goodsTemplate:
            return "goodsTemplate";
        case Endpoint::outGetImageByIsbn:
            return "outGetImageByIsbn";
        case Endpoint::other:
            break;
    }
    return "other";
}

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

std::string_view probeKindLabel(ProbeKind kind) {
    return kind == ProbeKind::gateway ? "gateway" : "listed";
}

struct Metrics::Impl {
    std::string version;
    std::chrono::system_clock::time_point startTime;
    std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();

    prometheus::Family<prometheus::Counter>* requests = nullptr;
    std::array<prometheus::Histogram*, kEndpoints.size()> durations{};
    prometheus::Gauge* inFlight = nullptr;
    // [peer][ok]
    std::array<std::array<prometheus::Counter*, 2>, kPeers.size()> exchanges{};
    // [kind][ok]
    std::array<std::array<prometheus::Counter*, 2>, kProbeKinds.size()> probes{};
    std::array<prometheus::Counter*, kEndpoints.size()> cancelled{};
    prometheus::Gauge* connections = nullptr;
    prometheus::Gauge* maxConnections = nullptr;
    prometheus::Gauge* acceptPaused = nullptr;
    // Counters kept elsewhere as running totals (the server's, the log's): a scrape adds what
    // they grew by since the last one.
    struct MirroredCounter {
        prometheus::Counter* counter = nullptr;
        std::uint64_t seen = 0;
        void update(std::uint64_t total) {
            if (total > seen) counter->Increment(static_cast<double>(total - seen));
            seen = std::max(seen, total);
        }
    };
    MirroredCounter headerTimeouts, idleTimeouts, writeTimeouts, shed, logDropped;
    prometheus::Counter* isbnHits = nullptr;
    prometheus::Counter* isbnMisses = nullptr;
    prometheus::Counter* isbnCoalesced = nullptr;
    prometheus::Gauge* isbnEntries = nullptr;
    prometheus::Gauge* isbnBytes = nullptr;
    prometheus::Gauge* healthy = nullptr;
    prometheus::Gauge* unhealthy = nullptr;
    prometheus::Gauge* stale = nullptr;
    prometheus::Gauge* drainSeconds = nullptr;

    // Status codes appear as they are answered; each (endpoint, code) series is made once and
    // counted here too, so the status page need not parse the exposition.
    struct CodeSeries {
        prometheus::Counter* counter = nullptr;
        std::uint64_t count = 0;
    };
    mutable std::mutex requestsMutex;
    std::map<std::pair<Endpoint, int>, CodeSeries> byCode;

    // A scrape sets the health gauges and then collects: two scrapes at once must not interleave.
    mutable std::mutex scrapeMutex;
};

Metrics::Metrics(std::string version, std::chrono::system_clock::time_point startTime)
    : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    m.version = std::move(version);
    m.startTime = startTime;
    prometheus::Registry& registry = *m.registry;

    m.requests = &prometheus::BuildCounter()
                      .Name("qimo_http_requests_total")
                      .Help("Finished requests to the public port by endpoint and status code.")
                      .Register(registry);

    auto& durations = prometheus::BuildHistogram()
                          .Name("qimo_http_request_duration_seconds")
                          .Help("Time from a request's arrival to its answer, by endpoint.")
                          .Register(registry);
    for (Endpoint endpoint : kEndpoints) {
        m.durations[static_cast<std::size_t>(endpoint)] =
            &durations.Add({{"endpoint", std::string(endpointLabel(endpoint))}}, kDurationBuckets);
    }

    m.inFlight = &prometheus::BuildGauge()
                      .Name("qimo_http_requests_in_flight")
                      .Help("Requests to the public port received and not yet answered.")
                      .Register(registry)
                      .Add({});

    auto& cancelled =
        prometheus::BuildCounter()
            .Name("qimo_http_requests_cancelled_total")
            .Help("Requests whose client left before the answer; their work was stopped.")
            .Register(registry);
    for (Endpoint endpoint : kEndpoints) {
        m.cancelled[static_cast<std::size_t>(endpoint)] =
            &cancelled.Add({{"endpoint", std::string(endpointLabel(endpoint))}});
    }

    m.connections = &prometheus::BuildGauge()
                         .Name("qimo_http_connections")
                         .Help("Client connections open on the public port.")
                         .Register(registry)
                         .Add({});
    m.maxConnections = &prometheus::BuildGauge()
                            .Name("qimo_http_connections_max")
                            .Help("The public port's connection cap.")
                            .Register(registry)
                            .Add({});
    m.acceptPaused = &prometheus::BuildGauge()
                          .Name("qimo_http_accept_paused")
                          .Help(
                              "1 while the public port is at its connection cap with nothing "
                              "to close for room: new clients wait in the listen queue.")
                          .Register(registry)
                          .Add({});
    auto& closed = prometheus::BuildCounter()
                       .Name("qimo_http_connections_closed_total")
                       .Help("Client connections the front closed early, by reason.")
                       .Register(registry);
    m.headerTimeouts.counter = &closed.Add({{"reason", "header_timeout"}});
    m.idleTimeouts.counter = &closed.Add({{"reason", "idle_timeout"}});
    m.writeTimeouts.counter = &closed.Add({{"reason", "write_timeout"}});
    m.shed.counter = &closed.Add({{"reason", "shed"}});
    m.logDropped.counter =
        &prometheus::BuildCounter()
             .Name("qimo_log_lines_dropped_total")
             .Help("Log lines dropped because whatever reads the log fell behind.")
             .Register(registry)
             .Add({});

    m.isbnHits = &prometheus::BuildCounter()
                      .Name("qimo_isbn_cache_hits_total")
                      .Help("ISBN requests answered from the cache.")
                      .Register(registry)
                      .Add({});
    m.isbnMisses = &prometheus::BuildCounter()
                        .Name("qimo_isbn_cache_misses_total")
                        .Help("ISBN requests the cache had no answer for.")
                        .Register(registry)
                        .Add({});
    m.isbnCoalesced = &prometheus::BuildCounter()
                           .Name("qimo_isbn_lookups_coalesced_total")
                           .Help("ISBN requests that shared the very same lookup under way.")
                           .Register(registry)
                           .Add({});
    m.isbnEntries = &prometheus::BuildGauge()
                         .Name("qimo_isbn_cache_entries")
                         .Help("Answers the ISBN cache holds at the time of the scrape.")
                         .Register(registry)
                         .Add({});
    m.isbnBytes =
        &prometheus::BuildGauge()
             .Name("qimo_isbn_cache_bytes")
             .Help("Bytes the ISBN cache counts for its answers at the time of the scrape.")
             .Register(registry)
             .Add({});

    auto& exchanges = prometheus::BuildCounter()
                          .Name("qimo_upstream_exchanges_total")
                          .Help("Finished outbound exchanges by peer and outcome.")
                          .Register(registry);
    for (Peer peer : kPeers) {
        for (bool ok : {false, true}) {
            m.exchanges[static_cast<std::size_t>(peer)][ok] = &exchanges.Add(
                {{"peer", std::string(peerLabel(peer))}, {"outcome", ok ? "ok" : "error"}});
        }
    }

    auto& probes = prometheus::BuildCounter()
                       .Name("qimo_proxy_probes_total")
                       .Help("Proxy probes by kind of proxy and outcome.")
                       .Register(registry);
    for (ProbeKind kind : kProbeKinds) {
        for (bool ok : {false, true}) {
            m.probes[static_cast<std::size_t>(kind)][ok] = &probes.Add(
                {{"kind", std::string(probeKindLabel(kind))}, {"outcome", ok ? "ok" : "failed"}});
        }
    }

    auto& records = prometheus::BuildGauge()
                        .Name("qimo_proxy_health_records")
                        .Help("Proxy health records by verdict at the time of the scrape.")
                        .Register(registry);
    m.healthy = &records.Add({{"state", "healthy"}});
    m.unhealthy = &records.Add({{"state", "unhealthy"}});
    m.stale = &records.Add({{"state", "stale"}});

    m.drainSeconds = &prometheus::BuildGauge()
                          .Name("qimo_http_drain_seconds")
                          .Help(
                              "Seconds since the drain after SIGTERM or SIGINT began; 0 while "
                              "serving.")
                          .Register(registry)
                          .Add({});

    prometheus::BuildGauge()
        .Name("qimo_build_info")
        .Help("Always 1; the version label names the running build.")
        .Register(registry)
        .Add({{"version", m.version}})
        .Set(1);

    prometheus::BuildGauge()
        .Name("process_start_time_seconds")
        .Help("Start time of the process since the Unix epoch in seconds.")
        .Register(registry)
        .Add({})
        .Set(unixSeconds(startTime));
}

Metrics::~Metrics() = default;

void Metrics::requestStarted() { impl_->inFlight->Increment(); }

void Metrics::requestFinished(Endpoint endpoint, int code, std::chrono::nanoseconds duration) {
    impl_->inFlight->Decrement();
    impl_->durations[static_cast<std::size_t>(endpoint)]->Observe(
        std::chrono::duration<double>(duration).count());
    std::lock_guard lock(impl_->requestsMutex);
    Impl::CodeSeries& series = impl_->byCode[{endpoint, code}];
    if (series.counter == nullptr) {
        series.counter = &impl_->requests->Add(
            {{"endpoint", std::string(endpointLabel(endpoint))}, {"code", std::to_string(code)}});
    }
    series.counter->Increment();
    ++series.count;
}

void Metrics::requestCancelled(Endpoint endpoint) {
    impl_->inFlight->Decrement();
    impl_->cancelled[static_cast<std::size_t>(endpoint)]->Increment();
}

void Metrics::setDrainSeconds(double seconds) { impl_->drainSeconds->Set(seconds); }

void Metrics::isbnCacheHit() { impl_->isbnHits->Increment(); }
void Metrics::isbnCacheMiss() { impl_->isbnMisses->Increment(); }
void Metrics::isbnLookupCoalesced() { impl_->isbnCoalesced->Increment(); }

Metrics::IsbnCacheCounts Metrics::isbnCacheCounts() const {
    return IsbnCacheCounts{static_cast<std::uint64_t>(impl_->isbnHits->Value()),
                           static_cast<std::uint64_t>(impl_->isbnMisses->Value()),
                           static_cast<std::uint64_t>(impl_->isbnCoalesced->Value())};
}

void Metrics::exchangeFinished(Peer peer, bool ok) {
    impl_->exchanges[static_cast<std::size_t>(peer)][ok]->Increment();
}

void Metrics::probeFinished(ProbeKind kind, bool ok) {
    impl_->probes[static_cast<std::size_t>(kind)][ok]->Increment();
}

std::string Metrics::exposition(const HealthCounts& health, const FrontCounts& front,
                                const IsbnCacheSize& isbnCache) const {
    std::lock_guard lock(impl_->scrapeMutex);
    Impl& m = *impl_;
    m.healthy->Set(static_cast<double>(health.healthy));
    m.unhealthy->Set(static_cast<double>(health.unhealthy));
    m.stale->Set(static_cast<double>(health.stale));
    m.connections->Set(static_cast<double>(front.connections));
    m.maxConnections->Set(static_cast<double>(front.maxConnections));
    m.acceptPaused->Set(front.acceptPaused ? 1.0 : 0.0);
    m.headerTimeouts.update(front.headerTimeouts);
    m.idleTimeouts.update(front.idleTimeouts);
    m.writeTimeouts.update(front.writeTimeouts);
    m.shed.update(front.shed);
    m.logDropped.update(logLinesDropped());
    m.isbnEntries->Set(static_cast<double>(isbnCache.entries));
    m.isbnBytes->Set(static_cast<double>(isbnCache.bytes));
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, impl_->registry->Collect());
    return std::move(out).str();
}

std::vector<RequestCount> Metrics::requestCounts() const {
    std::lock_guard lock(impl_->requestsMutex);
    std::vector<RequestCount> counts;
    counts.reserve(impl_->byCode.size());
    for (const auto& [key, series] : impl_->byCode) {
        counts.push_back(RequestCount{key.first, key.second, series.count});
    }
    return counts;
}

std::int64_t Metrics::requestsInFlight() const {
    return static_cast<std::int64_t>(impl_->inFlight->Value());
}

const std::string& Metrics::version() const { return impl_->version; }

std::chrono::system_clock::time_point Metrics::startTime() const { return impl_->startTime; }

}  // namespace qimo

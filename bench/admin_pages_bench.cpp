// Time and size of the admin pages with a large proxy health registry: /metrics, /status and
// /status.json rendered from 1,000 records (and 10,000 to see how they grow).

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "admin/status_history.hpp"
#include "admin/status_page.hpp"
#include "api/api_metrics.hpp"
#include "base/metrics.hpp"
#include "base/process_metrics.hpp"
#include "proxy/health_registry.hpp"
#include "proxy/proxy_metrics.hpp"
#include "upstream/exchange_metrics.hpp"

namespace {

using namespace std::chrono_literals;

std::string hostOf(int i) {
    return "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
           std::to_string(i % 256);
}

std::vector<qimo::StatusProxyRecord> records(int size, qimo::HealthClock::time_point now) {
    std::vector<qimo::StatusProxyRecord> records;
    for (int i = 0; i < size; ++i) {
        qimo::ProxyHealth health;
        // Indexes divisible by five are unhealthy: 200 of 1,000 records, with zero successes and
        // three to six failures.
        health.IsHealthy = i % 5 != 0;
        health.SuccessCount = health.IsHealthy ? i % 17 + 1 : 0;
        health.FailCount = health.IsHealthy ? 0 : 3 + i % 4;
        // The age wraps at 600, so checks lie 0 to 599 seconds before now however large the size.
        health.LastCheck = now - std::chrono::seconds(i % 600);
        // Response times climb by 37 µs per record, from 20 ms to about 57 ms at index 999.
        health.ResponseTime = std::chrono::microseconds(20'000 + i * 37);
        records.push_back({hostOf(i), health});
    }
    return records;
}

// The service's families, as main declares them, over a health registry of size records, with
// requests of every endpoint and a few codes.
struct BusyMetrics {
    // The body runs after the default member initialisers below, so health and api are already
    // built when it fills them.
    explicit BusyMetrics(int size) {
        const qimo::HealthClock::time_point now = qimo::HealthClock::now();
        for (int i = 0; i < size; ++i) {
            const auto checked = now - std::chrono::seconds(i % 600);
            if (i % 5 != 0) {
                health.updateProxyHealth(hostOf(i), true,
                                         std::chrono::microseconds(20'000 + i * 37), checked);
            } else {
                // Three failed checks in a row, the lowest FailCount that records() gives an
                // unhealthy proxy. The same indexes fail in both places.
                for (int f = 0; f < 3; ++f)
                    health.updateProxyHealth(hostOf(i), false, 0ns, checked);
            }
        }
        for (int code : {200, 400, 404, 405, 500}) {
            for (auto endpoint : {qimo::Endpoint::goodsTemplate, qimo::Endpoint::outGetImageByIsbn,
                                  qimo::Endpoint::other}) {
                // Each start is paired with a finish, giving 15 completed requests: five codes on
                // three endpoints.
                api.requestStarted();
                api.requestFinished(endpoint, code, 12ms);
            }
        }
    }

    // Declaration order matters: the members below are constructed from registry, and proxies also
    // takes exchanges and health, so each must come after what it is given.
    qimo::MetricsRegistry registry;
    qimo::ApiMetrics api{registry};
    qimo::ExchangeMetrics exchanges{registry};
    qimo::ProxyHealthRegistry health;
    qimo::ProxyMetrics proxies{registry, exchanges, health};
    qimo::ProcessMetrics process{registry, "1.0.0"};
};

// Builds the metrics for a size on first use and keeps them until the process exits. Benchmarks of
// the same size share one instance, so requests that fullHistory() adds to the 1,000-record one
// stay in its counts.
BusyMetrics& busyMetrics(int size) {
    static std::map<int, std::unique_ptr<BusyMetrics>> bySize;
    // A new size gets a null pointer here, which the next line fills. The object sits behind that
    // pointer, so returned references survive later insertions.
    auto& metrics = bySize[size];
    if (!metrics) metrics = std::make_unique<BusyMetrics>(size);
    return *metrics;
}

// Gathers the input for both status renderers. Request counts and version come from the shared
// metrics, while the proxy rows are made afresh by records().
qimo::StatusData statusData(int size) {
    BusyMetrics& metrics = busyMetrics(size);
    qimo::StatusData data;
    data.now = qimo::HealthClock::now();
    // Passing data.now makes the record ages exact relative to the time the page is given.
    data.proxies = records(size, data.now);
    data.version = metrics.process.version();
    data.uptime = 86400s;
    for (const qimo::RequestCount& count : metrics.api.requestCounts()) {
        data.requests.push_back(
            {std::string(qimo::endpointLabel(count.endpoint)), count.code, count.count});
    }
    data.requestsInFlight = metrics.api.requestsInFlight();
    // A full ring of failures with long texts, and every peer failing.
    for (int i = 0; i < 100; ++i) {
        data.failures.push_back({std::chrono::system_clock::now(), "goodsTemplate", 500,
                                 "0123456789abcdef0123456789abcdef",
                                 "请求失败: [proxyconnect tcp: dial tcp 10.0.0.1:8080: connect: "
                                 "connection refused] " +
                                     std::string(300, 'x')});
    }
    for (const char* peer : {"seller", "search", "shop", "proxy_list"}) {
        data.peerFailures.push_back(
            {peer, std::chrono::system_clock::now(), std::string(400, 'y')});
    }
    data.history = true;
    data.serverErrorShare = 0.02;
    return data;
}

// A history ring filled to its capacity from the service's families, the ISBN cache's charts on.
qimo::StatusHistory& fullHistory() {
    static const std::unique_ptr<qimo::StatusHistory> history = [] {
        BusyMetrics& metrics = busyMetrics(1000);
        auto h = std::make_unique<qimo::StatusHistory>(5s, true);
        auto wall = std::chrono::system_clock::now();
        auto steady = std::chrono::steady_clock::now();
        // The bound is inclusive, so add() runs kCapacity + 1 times, once more than the capacity.
        for (std::size_t i = 0; i <= qimo::StatusHistory::kCapacity; ++i) {
            metrics.api.requestStarted();
            // One request is finished before each sample, so the counts differ from row to row.
            // Every seventh is a 500, and durations cycle from 5 to 304 ms.
            metrics.api.requestFinished(qimo::Endpoint::goodsTemplate, i % 7 == 0 ? 500 : 200,
                                        std::chrono::milliseconds(5 + i % 300));
            // Both clocks are moved on by 5 s per row, the interval given to the constructor, so a
            // long history is made without waiting.
            h->add(metrics.registry.sample(), wall + i * 5s, steady + i * 5s);
        }
        return h;
    }();
    return *history;
}

void BM_Metrics(benchmark::State& state) {
    // Fetched before the loop, so building the registry is not timed.
    BusyMetrics& metrics = busyMetrics(static_cast<int>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        // What /metrics does per scrape: the health verdicts counted from the registry, then
        // every family serialised.
        std::string text = metrics.registry.exposition();
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_StatusHtml(benchmark::State& state) {
    // Built once outside the loop: only rendering is timed, and every iteration renders the same
    // data with the same now.
    qimo::StatusData data = statusData(static_cast<int>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string html = qimo::renderStatusHtml(data);
        bytes = html.size();
        benchmark::DoNotOptimize(html);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_StatusJson(benchmark::State& state) {
    qimo::StatusData data = statusData(static_cast<int>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string json = qimo::renderStatusJson(data);
        bytes = json.size();
        benchmark::DoNotOptimize(json);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

// /status/history.json with the ring full: what each refresh of the page's charts asks for.
void BM_HistoryJson(benchmark::State& state) {
    // The first call fills the ring, which therefore happens before timing starts.
    qimo::StatusHistory& history = fullHistory();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string json = history.json();
        bytes = json.size();
        benchmark::DoNotOptimize(json);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["ring_bytes"] = static_cast<double>(history.memoryBytes());
}

// One sample as the sampler takes it every interval: the registry's values (its hooks count the
// health verdicts of every record) made into a row.
void BM_HistorySample(benchmark::State& state) {
    BusyMetrics& metrics = busyMetrics(static_cast<int>(state.range(0)));
    // A history of its own, so these samples do not alter the ring that fullHistory() shares.
    qimo::StatusHistory history(5s, true);
    auto steady = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Steady time advances one interval per iteration, though far less really passes, so each
        // sample arrives as if on schedule.
        steady += 5s;
        history.add(metrics.registry.sample(), std::chrono::system_clock::now(), steady);
    }
}

BENCHMARK(BM_Metrics)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StatusHtml)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StatusJson)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
// Takes no Arg because its history is always built over 1,000 records; the others read theirs
// through state.range(0).
BENCHMARK(BM_HistoryJson)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HistorySample)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

// Time and size of the admin pages with a large proxy health registry: /metrics, /status and
// /status.json rendered from 1,000 records (and 10,000 to see how they grow).

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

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
        health.IsHealthy = i % 5 != 0;
        health.SuccessCount = health.IsHealthy ? i % 17 + 1 : 0;
        health.FailCount = health.IsHealthy ? 0 : 3 + i % 4;
        health.LastCheck = now - std::chrono::seconds(i % 600);
        health.ResponseTime = std::chrono::microseconds(20'000 + i * 37);
        records.push_back({hostOf(i), health});
    }
    return records;
}

// The service's families, as main declares them, over a health registry of size records, with
// requests of every endpoint and a few codes.
struct BusyMetrics {
    explicit BusyMetrics(int size) {
        const qimo::HealthClock::time_point now = qimo::HealthClock::now();
        for (int i = 0; i < size; ++i) {
            const auto checked = now - std::chrono::seconds(i % 600);
            if (i % 5 != 0) {
                health.updateProxyHealth(hostOf(i), true,
                                         std::chrono::microseconds(20'000 + i * 37), checked);
            } else {
                for (int f = 0; f < 3; ++f)
                    health.updateProxyHealth(hostOf(i), false, 0ns, checked);
            }
        }
        for (int code : {200, 400, 404, 405, 500}) {
            for (auto endpoint : {qimo::Endpoint::goodsTemplate, qimo::Endpoint::outGetImageByIsbn,
                                  qimo::Endpoint::other}) {
                api.requestStarted();
                api.requestFinished(endpoint, code, 12ms);
            }
        }
    }

    qimo::MetricsRegistry registry;
    qimo::ApiMetrics api{registry};
    qimo::ExchangeMetrics exchanges{registry};
    qimo::ProxyHealthRegistry health;
    qimo::ProxyMetrics proxies{registry, exchanges, health};
    qimo::ProcessMetrics process{registry, "1.0.0"};
};

BusyMetrics& busyMetrics(int size) {
    static std::map<int, std::unique_ptr<BusyMetrics>> bySize;
    auto& metrics = bySize[size];
    if (!metrics) metrics = std::make_unique<BusyMetrics>(size);
    return *metrics;
}

qimo::StatusData statusData(int size) {
    BusyMetrics& metrics = busyMetrics(size);
    qimo::StatusData data;
    data.now = qimo::HealthClock::now();
    data.proxies = records(size, data.now);
    data.version = metrics.process.version();
    data.uptime = 86400s;
    for (const qimo::RequestCount& count : metrics.api.requestCounts()) {
        data.requests.push_back(
            {std::string(qimo::endpointLabel(count.endpoint)), count.code, count.count});
    }
    data.requestsInFlight = metrics.api.requestsInFlight();
    return data;
}

void BM_Metrics(benchmark::State& state) {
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

BENCHMARK(BM_Metrics)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StatusHtml)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StatusJson)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

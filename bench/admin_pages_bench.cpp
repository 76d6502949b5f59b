// Time and size of the admin pages with a large proxy health registry: /metrics, /status and
// /status.json rendered from 1,000 records (and 10,000 to see how they grow).

#include <benchmark/benchmark.h>

#include <string>

#include "admin/status_page.hpp"
#include "base/metrics.hpp"
#include "proxy/health_verdict.hpp"

namespace {

using namespace std::chrono_literals;

std::vector<qimo::StatusProxyRecord> registry(int size, qimo::HealthClock::time_point now) {
    std::vector<qimo::StatusProxyRecord> records;
    for (int i = 0; i < size; ++i) {
        qimo::ProxyHealth health;
        health.IsHealthy = i % 5 != 0;
        health.SuccessCount = health.IsHealthy ? i % 17 + 1 : 0;
        health.FailCount = health.IsHealthy ? 0 : 3 + i % 4;
        health.LastCheck = now - std::chrono::seconds(i % 600);
        health.ResponseTime = std::chrono::microseconds(20'000 + i * 37);
        records.push_back({"10." + std::to_string(i / 65536 % 256) + "." +
                               std::to_string(i / 256 % 256) + "." + std::to_string(i % 256),
                           health});
    }
    return records;
}

qimo::Metrics& busyMetrics() {
    static qimo::Metrics metrics("1.0.0");
    static bool filled = [] {
        for (int code : {200, 400, 404, 405, 500}) {
            for (auto endpoint : {qimo::Endpoint::goodsTemplate, qimo::Endpoint::outGetImageByIsbn,
                                  qimo::Endpoint::other}) {
                metrics.requestStarted();
                metrics.requestFinished(endpoint, code, 12ms);
            }
        }
        return true;
    }();
    (void)filled;
    return metrics;
}

qimo::StatusData statusData(int size) {
    qimo::Metrics& metrics = busyMetrics();
    qimo::StatusData data;
    data.now = qimo::HealthClock::now();
    data.proxies = registry(size, data.now);
    data.version = metrics.version();
    data.uptime = 86400s;
    data.requests = metrics.requestCounts();
    data.requestsInFlight = metrics.requestsInFlight();
    return data;
}

void BM_Metrics(benchmark::State& state) {
    qimo::StatusData data = statusData(static_cast<int>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        // What /metrics does per scrape: count the verdicts, then serialise.
        std::string text = busyMetrics().exposition(qimo::countVerdicts(data.proxies, data.now));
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

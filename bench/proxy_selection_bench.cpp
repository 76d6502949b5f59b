// Time for findWorkingTailProxy to probe a list of proxies that each get their probe answered
// after 200 ms: five probe at a time, so twelve proxies take three waves and fifty take ten.
// Everything runs on loopback fakes (the proxies and the shop page behind them).

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "fakes/fakes.hpp"
#include "proxy/proxy_list.hpp"
#include "proxy/proxy_settings.hpp"
#include "support/run_sync.hpp"
#include "upstream/marketplace_settings.hpp"

namespace {

using namespace std::chrono_literals;

void BM_FindWorkingTailProxy(benchmark::State& state) {
    qimo::fakes::testCa();
    qimo::setLogSink([](std::string_view, void*) {}, nullptr);  // probes log a line each

    qimo::fakes::FakeHttpServer shop;
    qimo::fakes::ScriptedResponse page;
    page.body = "<html>shop</html>";
    page.delay = 200ms;
    shop.on("/", page);

    std::vector<std::unique_ptr<qimo::fakes::FakeProxy>> proxies;
    std::vector<std::string> listed;
    for (int i = 0; i < state.range(0); ++i) {
        proxies.push_back(std::make_unique<qimo::fakes::FakeProxy>());
        listed.push_back(proxies.back()->hostPort());
    }
    qimo::MarketplaceSettings marketplace = qimo::defaultMarketplaceSettings();
    marketplace.shopHost = shop.hostPort();
    const qimo::ProxySettings proxySettings = qimo::defaultProxySettings();

    // A registry of its own: every iteration probes all proxies, as nothing reads it back here.
    qimo::ProxyHealthRegistry registry;
    qimo::RandomSource random;
    const qimo::ProxyContext context{marketplace, proxySettings, registry, random};

    for (auto _ : state) {
        auto chosen = qimo::testing::runSync(qimo::findWorkingTailProxy(context, listed));
        if (!chosen) state.SkipWithError(chosen.error().text().c_str());
        benchmark::DoNotOptimize(chosen);
    }
    qimo::setLogSink(nullptr, nullptr);
}
BENCHMARK(BM_FindWorkingTailProxy)->Arg(12)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

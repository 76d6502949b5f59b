// Name lookups through the getaddrinfo pool (what lookUpHost uses): lookups per second and process
// CPU per lookup (the pool's threads included) of names from /etc/hosts, one at a time and 64 at
// a time, beside getaddrinfo called directly; and how lookups held up at a slow name server (a
// lookup that sleeps, as no real name server may be reached) hold up the others.
// bench/name_resolver_cares_probe.cpp measures c-ares the same way.
//   build/release/name_resolver_bench --benchmark_counters_tabular=true
// The alias measured, runsc, is what this machine's /etc/hosts names 127.0.0.1 besides localhost.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "client/name_lookup_pool.hpp"
#include "client/name_resolver.hpp"
#include "client/system_name_lookup.hpp"
#include "cpu_clock.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Runs lookups of name, atOnce at a time, on one io_context; counts what found no address.
template <class Lookup>
void lookUpInBatches(benchmark::State& state, const char* name, Lookup lookup) {
    const auto atOnce = static_cast<int>(state.range(0));
    asio::io_context io;
    int failed = 0;
    std::int64_t lookups = 0;
    const double cpuBefore = qimo::bench::cpuMilliseconds();
    for (auto _ : state) {
        for (int i = 0; i < atOnce; ++i) {
            asio::co_spawn(
                io, lookup(name),
                [&failed](const std::exception_ptr& error, const qimo::LookupResult& result) {
                    if (error || result.endpoints.empty()) ++failed;
                });
        }
        io.restart();
        io.run();
        lookups += atOnce;
    }
    const double cpu = qimo::bench::cpuMilliseconds() - cpuBefore;
    state.SetItemsProcessed(lookups);
    state.counters["cpu_us_per_lookup"] = cpu * 1e3 / static_cast<double>(lookups);
    state.counters["failed"] = failed;
}

void poolEtcHosts(benchmark::State& state, const char* name) {
    lookUpInBatches(state, name, [](const char* host) {
        return qimo::lookUpHost(host, 443, Clock::now() + std::chrono::seconds(10));
    });
}

void directGetaddrinfo(benchmark::State& state, const char* name) {
    const double cpuBefore = qimo::bench::cpuMilliseconds();
    std::int64_t lookups = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(qimo::systemNameLookup(name, 443));
        ++lookups;
    }
    const double cpu = qimo::bench::cpuMilliseconds() - cpuBefore;
    state.SetItemsProcessed(lookups);
    state.counters["cpu_us_per_lookup"] = cpu * 1e3 / static_cast<double>(lookups);
}

// held lookups sleep 200 ms (a name server answering late), then 64 of name: the time until those
// 64 answered, while the held ones still sleep.
void heldBeside(benchmark::State& state, const char* name) {
    const auto held = static_cast<int>(state.range(0));
    auto pool = qimo::makeNameLookupPool(4, [](const std::string& host, std::uint16_t port) {
        if (host.starts_with("held")) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return qimo::systemNameLookup(host.starts_with("held") ? "localhost" : host, port);
    });
    for (auto _ : state) {
        asio::io_context io;
        std::atomic<int> fastLeft = 64;
        Clock::time_point fastDone{};
        const auto start = Clock::now();
        for (int i = 0; i < held; ++i) {
            asio::co_spawn(
                io, qimo::lookUpHostIn(*pool, "held", 443, Clock::now() + std::chrono::seconds(10)),
                asio::detached);
        }
        for (int i = 0; i < 64; ++i) {
            asio::co_spawn(
                io, qimo::lookUpHostIn(*pool, name, 443, Clock::now() + std::chrono::seconds(10)),
                [&](const std::exception_ptr&, const qimo::LookupResult&) {
                    if (--fastLeft == 0) fastDone = Clock::now();
                });
        }
        io.run();
        state.SetIterationTime(std::chrono::duration<double>(fastDone - start).count());
    }
}

BENCHMARK_CAPTURE(directGetaddrinfo, localhost, "localhost");
BENCHMARK_CAPTURE(directGetaddrinfo, alias, "runsc");
BENCHMARK_CAPTURE(poolEtcHosts, localhost, "localhost")->Arg(1)->Arg(64)->UseRealTime();
BENCHMARK_CAPTURE(poolEtcHosts, alias, "runsc")->Arg(1)->Arg(64)->UseRealTime();
BENCHMARK_CAPTURE(heldBeside, localhost, "localhost")
    ->Arg(0)
    ->Arg(3)
    ->Arg(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

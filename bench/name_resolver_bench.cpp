// Name lookups through lookUpHost (c-ares on the caller's io_context): process CPU per lookup and
// lookups per second of names from /etc/hosts, one at a time and 64 at a time, beside getaddrinfo
// called directly; and how long a hosts-file name and a name the server answers take while 8 or 64
// lookups wait on names the server never answers. The server is a loopback fake
// (tests/fakes: FakeNameServer), so nothing leaves the machine.
//   build/release/name_resolver_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "client/name_resolver.hpp"
#include "cpu_clock.hpp"
#include "fakes/fakes.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The loopback fake every lookup asks, and a resolv.conf whose timeout outlasts the runs.
struct FakeServerConf {
    qimo::fakes::FakeNameServer server{
        {.answers = {{"live.test", {"127.0.0.7"}}}, .missing = {}, .failing = {}}};
    std::filesystem::path conf = std::filesystem::temp_directory_path() /
                                 ("name-resolver-bench-" + std::to_string(::getpid()) + ".conf");
    FakeServerConf() {
        std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
    }
    ~FakeServerConf() { std::filesystem::remove(conf); }
    FakeServerConf(const FakeServerConf&) = delete;
    FakeServerConf& operator=(const FakeServerConf&) = delete;
    void pointAt(asio::io_context& io) const {
        qimo::useResolverConfig(io, conf.string(), server.hostPort());
    }
};

FakeServerConf& fakeServer() {
    static FakeServerConf fake;
    return fake;
}

// Runs lookups of name, atOnce at a time, on one io_context; counts what found no address.
void hostsFileLookups(benchmark::State& state, const char* name) {
    const auto atOnce = static_cast<int>(state.range(0));
    asio::io_context io;
    fakeServer().pointAt(io);
    int failed = 0;
    std::int64_t lookups = 0;
    const double cpuBefore = qimo::bench::cpuMilliseconds();
    for (auto _ : state) {
        for (int i = 0; i < atOnce; ++i) {
            asio::co_spawn(
                io, qimo::lookUpHost(name, 443, Clock::now() + std::chrono::seconds(10)),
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

void directGetaddrinfo(benchmark::State& state, const char* name) {
    const double cpuBefore = qimo::bench::cpuMilliseconds();
    std::int64_t lookups = 0;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    for (auto _ : state) {
        addrinfo* found = nullptr;
        benchmark::DoNotOptimize(::getaddrinfo(name, "443", &hints, &found));
        if (found != nullptr) ::freeaddrinfo(found);
        ++lookups;
    }
    const double cpu = qimo::bench::cpuMilliseconds() - cpuBefore;
    state.SetItemsProcessed(lookups);
    state.counters["cpu_us_per_lookup"] = cpu * 1e3 / static_cast<double>(lookups);
}

// range(0) lookups of names the server never answers wait (their deadline 10 s away), then one
// lookup of name: the time until it answered, while the others still wait.
void besideSilentNames(benchmark::State& state, const char* name) {
    const auto waiting = static_cast<int>(state.range(0));
    const qimo::fakes::FakeNameServer& server = fakeServer().server;
    int failed = 0;
    for (auto _ : state) {
        asio::io_context io;
        fakeServer().pointAt(io);
        const int queriesBefore = server.queries();
        for (int i = 0; i < waiting; ++i) {
            asio::co_spawn(io,
                           qimo::lookUpHost("dark-" + std::to_string(i) + ".test", 443,
                                            Clock::now() + std::chrono::seconds(10)),
                           asio::detached);
        }
        // Every waiting lookup is at the server before the measured one starts. The server counts
        // on its own thread, after the queries are sent: a bare run_one() could wait for ever once
        // nothing is left to run here.
        while (server.queries() - queriesBefore < waiting) {
            io.run_one_for(std::chrono::milliseconds(1));
        }
        const auto start = Clock::now();
        bool done = false;
        asio::co_spawn(io, qimo::lookUpHost(name, 443, Clock::now() + std::chrono::seconds(10)),
                       [&](const std::exception_ptr& error, const qimo::LookupResult& result) {
                           if (error || result.endpoints.empty()) ++failed;
                           done = true;
                       });
        while (!done) io.run_one();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        io.stop();  // the waiting ones are given up with the context
    }
    state.counters["failed"] = failed;
}

BENCHMARK_CAPTURE(directGetaddrinfo, localhost, "localhost");
BENCHMARK_CAPTURE(hostsFileLookups, localhost, "localhost")->Arg(1)->Arg(64)->UseRealTime();
BENCHMARK_CAPTURE(besideSilentNames, hostsFile, "localhost")
    ->Arg(0)
    ->Arg(8)
    ->Arg(64)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(20);
BENCHMARK_CAPTURE(besideSilentNames, answered, "live.test")
    ->Arg(0)
    ->Arg(8)
    ->Arg(64)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(20);

}  // namespace

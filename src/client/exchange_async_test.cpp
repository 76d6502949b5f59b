// The exchange as an event-driven coroutine: many in flight on one io_context, several
// io_contexts on their own threads, and exchanges that are cancelled or whose io_context goes
// away while they run.

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "fakes/fakes.hpp"
#include "support/run_until.hpp"
#include "support/upstream_errors.hpp"
#include "client/curl_multi_driver.hpp"
#include "client/exchange.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qimo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fakes::FakeHttpServer;
using fakes::FakeProxy;
using fakes::RecordedRequest;
using fakes::ScriptedResponse;
using ::testing::HasSubstr;

// Spawns the exchange on io; the result lands in slot when it completes.
void spawn(asio::io_context& io, UpstreamRequest request, std::optional<UpstreamResult>& slot) {
    asio::co_spawn(io, runExchange(std::move(request)),
                   [&slot](std::exception_ptr error, UpstreamResult result) {
                       if (error) std::rethrow_exception(error);
                       slot.emplace(std::move(result));
                   });
}

using testing_support::runUntil;

TEST(ExchangeAsync, ManyInFlightOnOneIoContext) {
    FakeHttpServer server;
    server.on("/slow", [](const RecordedRequest& request) {
        return ScriptedResponse{
            .body = request.query, .delay = 300ms, .gzip = request.query.ends_with('3')};
    });
    FakeProxy proxy;
    constexpr int kExchanges = 50;
    asio::io_context io(1);
    std::vector<std::optional<UpstreamResult>> results(kExchanges);
    for (int i = 0; i < kExchanges; ++i) {
        spawn(io,
              UpstreamRequest{.url = fmt::format("{}/slow?k={}", server.baseUrl(), i),
                              .proxy = i % 5 == 0 ? proxy.url() : std::string(),
                              .timeout = 20s},
              results[i]);
    }
    // One multi handle carries all of them at the same time.
    std::size_t mostInFlight = 0;
    ASSERT_TRUE(runUntil(io, [&] {
        mostInFlight =
            std::max(mostInFlight, CurlMultiDriver::of(io.get_executor()).transfersInFlight());
        for (const auto& result : results) {
            if (!result) return false;
        }
        return true;
    }));
    EXPECT_EQ(mostInFlight, static_cast<std::size_t>(kExchanges));
    for (int i = 0; i < kExchanges; ++i) {
        ASSERT_TRUE(results[i]->errors.empty()) << i << qimo::testing::errorLines(*results[i]);
        EXPECT_EQ(results[i]->statusCode, 200);
        EXPECT_EQ(results[i]->body, fmt::format("k={}", i));
    }
    EXPECT_EQ(server.requests("/slow").size(), static_cast<std::size_t>(kExchanges));
    EXPECT_EQ(server.connectionsAccepted(), static_cast<std::size_t>(kExchanges));
    EXPECT_EQ(proxy.requests().size(), static_cast<std::size_t>(kExchanges / 5));
}

// Each thread runs its own io_context and so its own multi handle (run under TSan too).
TEST(ExchangeAsync, IoContextsOnSeveralThreadsAtOnce) {
    FakeHttpServer server;
    server.on("/n", [](const RecordedRequest& request) {
        return ScriptedResponse{.headers = {{"Set-Cookie", "n=" + request.query}},
                                .body = request.query,
                                .delay = 50ms,
                                .gzip = request.query.ends_with('0')};
    });
    FakeProxy proxy;
    constexpr int kThreads = 3;
    constexpr int kEach = 8;
    std::vector<std::vector<std::optional<UpstreamResult>>> results(
        kThreads, std::vector<std::optional<UpstreamResult>>(kEach));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            asio::io_context io(1);
            for (int i = 0; i < kEach; ++i) {
                spawn(io,
                      UpstreamRequest{
                          .url = fmt::format("{}/n?k={}", server.baseUrl(), t * kEach + i),
                          .proxy = (t + i) % 2 == 0 ? proxy.url() : std::string()},
                      results[t][i]);
            }
            io.run();
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach; ++i) {
            ASSERT_TRUE(results[t][i].has_value());
            ASSERT_TRUE(results[t][i]->errors.empty()) << qimo::testing::errorLines(*results[t][i]);
            EXPECT_EQ(results[t][i]->body, fmt::format("k={}", t * kEach + i));
        }
    }
    EXPECT_EQ(server.requests("/n").size(), static_cast<std::size_t>(kThreads * kEach));
    for (const auto& request : server.requests("/n")) EXPECT_EQ(request.headerCount("Cookie"), 0u);
}

// A cancelled exchange stops at once: its connection is closed and it ends by throwing
// operation_aborted, like any cancelled Asio operation, so no caller goes on as if it had failed.
TEST(ExchangeAsync, CancelledExchangeClosesItsConnectionAndThrows) {
    FakeHttpServer server(FakeHttpServer::Options{.tls = false});
    server.on("/late", ScriptedResponse{.body = "late", .delay = 30s});
    FakeProxy proxy;
    asio::io_context io(1);
    asio::cancellation_signal cancel;
    bool ended = false;
    std::exception_ptr failure;
    std::optional<UpstreamResult> result;
    asio::co_spawn(io,
                   runExchange(UpstreamRequest{
                       .url = server.baseUrl() + "/late", .proxy = proxy.url(), .timeout = 60s}),
                   asio::bind_cancellation_slot(
                       cancel.slot(), [&](std::exception_ptr error, UpstreamResult value) {
                           ended = true;
                           failure = error;
                           if (!error) result.emplace(std::move(value));
                       }));
    ASSERT_TRUE(runUntil(io, [&] { return server.requests("/late").size() == 1; }));
    EXPECT_FALSE(ended);
    cancel.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(runUntil(io, [&] { return ended; }));
    EXPECT_FALSE(result.has_value());
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    ASSERT_TRUE(runUntil(io, [&] { return proxy.connectionsCurrent() == 0; }));
    EXPECT_EQ(CurlMultiDriver::of(io.get_executor()).transfersInFlight(), 0u);
}

// Destroying the io_context with exchanges in flight destroys their coroutines, closes their
// connections and leaks nothing (AddressSanitizer checks the last part).
TEST(ExchangeAsync, IoContextDestroyedMidFlight) {
    struct Case {
        const char* name;
        bool tls;
        std::optional<FakeProxy::Mode> proxyMode;
    };
    for (const Case& c : {Case{"direct tls", true, std::nullopt},
                          Case{"tunnel through proxy", true, FakeProxy::Mode::Forward},
                          Case{"proxy never answering", false, FakeProxy::Mode::Hang}}) {
        SCOPED_TRACE(c.name);
        FakeHttpServer server(FakeHttpServer::Options{.tls = c.tls});
        server.on("/late", ScriptedResponse{.body = "late", .delay = 30s});
        FakeProxy proxy(FakeProxy::Options{.mode = c.proxyMode.value_or(FakeProxy::Mode::Forward)});
        constexpr int kExchanges = 4;
        std::vector<std::optional<UpstreamResult>> results(kExchanges);
        {
            asio::io_context io(1);
            for (auto& slot : results) {
                spawn(io,
                      UpstreamRequest{.url = server.baseUrl() + "/late",
                                      .proxy = c.proxyMode ? proxy.url() : std::string(),
                                      .timeout = 60s},
                      slot);
            }
            ASSERT_TRUE(runUntil(io, [&] {
                return c.proxyMode == FakeProxy::Mode::Hang
                           ? proxy.requests().size() == kExchanges
                           : server.requests("/late").size() == kExchanges;
            }));
        }
        for (const auto& slot : results) EXPECT_FALSE(slot.has_value());
        if (c.proxyMode) {
            // The client side of every connection is closed.
            const auto end = std::chrono::steady_clock::now() + 20s;
            while (proxy.connectionsCurrent() != 0 && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(10ms);
            }
            EXPECT_EQ(proxy.connectionsCurrent(), 0u);
        }
    }
}

// A name of 127.0.0.1 in /etc/hosts other than "localhost" (which curl answers itself, without
// its resolver); empty when there is none.
std::string loopbackAlias() {
    std::ifstream hosts("/etc/hosts");
    std::string line;
    while (std::getline(hosts, line)) {
        std::istringstream fields(line);
        std::string address;
        std::string alias;
        fields >> address;
        if (address != "127.0.0.1") continue;
        while (fields >> alias) {
            if (alias.starts_with('#')) break;
            if (alias != "localhost") return alias;
        }
    }
    return {};
}

// The descriptors open in this process (without the one that lists them).
std::set<int> openDescriptors() {
    std::set<int> descriptors;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return descriptors;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') descriptors.insert(std::atoi(entry->d_name));
    }
    descriptors.erase(::dirfd(dir));
    ::closedir(dir);
    return descriptors;
}

// A host name resolved by the system resolver (a loopback name from /etc/hosts) rather than
// given as an address: curl's resolver wakes the multi handle through a descriptor of its own
// unless the lookup is done before curl first looks. The driver watches that descriptor as it is
// and lets it go at REMOVE, which is sound only because curl says REMOVE while the descriptor is
// still open: checked here over as many lookups as it takes to see one watched.
TEST(ExchangeAsync, HostNameResolvedByTheSystem) {
    const std::string name = loopbackAlias();
    if (name.empty()) GTEST_SKIP() << "no loopback alias besides localhost in /etc/hosts";
    FakeHttpServer server(FakeHttpServer::Options{.tls = false});
    server.on("/r", ScriptedResponse{.body = "resolved"});
    // A fresh io_context (so a fresh multi handle, whose name cache is empty) for every lookup.
    CurlMultiDriver::Stats seen;
    for (int i = 0; i < 100 && seen.foreignWatched == 0; ++i) {
        asio::io_context io(1);
        std::optional<UpstreamResult> result;
        spawn(io, UpstreamRequest{.url = fmt::format("http://{}:{}/r", name, server.port())},
              result);
        io.run();
        ASSERT_TRUE(result.has_value());
        ASSERT_TRUE(result->errors.empty()) << name << qimo::testing::errorLines(*result);
        EXPECT_EQ(result->body, "resolved");
        const CurlMultiDriver::Stats& stats = CurlMultiDriver::of(io.get_executor()).stats();
        seen.foreignWatched += stats.foreignWatched;
        seen.foreignOpenAtRemove += stats.foreignOpenAtRemove;
    }
    if (seen.foreignWatched == 0) GTEST_SKIP() << "every lookup was done before curl looked";
    EXPECT_EQ(seen.foreignOpenAtRemove, seen.foreignWatched)
        << "curl closed one before saying REMOVE";
}

}  // namespace
}  // namespace qimo

namespace qimo {
namespace {

// curl keeps a pointer to each watched socket until it says REMOVE for its number. The driver may
// have to let a socket go before that: when its number turns out closed and handed out again, or
// closed through the driver. Here the resolver's wake-up descriptor, watched as curl's own, is
// closed through the driver while the lookup runs, and curl says REMOVE for it only later, when
// it finds the lookup done: that call must not reach the socket the driver let go.
TEST(ExchangeAsync, ASocketLetGoBeforeCurlsRemoveIsNeverReachedThroughCurl) {
    const std::string name = loopbackAlias();
    if (name.empty()) GTEST_SKIP() << "no loopback alias besides localhost in /etc/hosts";
    FakeHttpServer server(FakeHttpServer::Options{.tls = false});
    server.on("/r", ScriptedResponse{.body = "resolved"});
    for (int attempt = 0; attempt < 100; ++attempt) {
        asio::io_context io(1);
        CurlMultiDriver& driver = CurlMultiDriver::of(io.get_executor());
        const std::set<int> before = openDescriptors();
        std::optional<UpstreamResult> result;
        spawn(io,
              UpstreamRequest{.url = fmt::format("http://{}:{}/r", name, server.port()),
                              .timeout = 5s},
              result);
        // One handler at a time, to stop right after the driver began watching the descriptor
        // and before its wake-up is handled.
        while (!result && driver.stats().foreignWatched == 0) io.run_one();
        if (result) continue;  // the lookup was done before curl looked

        // The resolver's socket pair is the pair of local sockets the lookup opened (a sanitizer's
        // runtime may open other descriptors meanwhile); curl reads the lower number.
        std::set<int> opened;
        for (int fd : openDescriptors()) {
            int domain = 0;
            socklen_t size = sizeof domain;
            if (!before.contains(fd) &&
                ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 && domain == AF_UNIX) {
                opened.insert(fd);
            }
        }
        ASSERT_EQ(opened.size(), 2u);
        const int wakeUp = *opened.begin();
        // Once the resolver has said it is done (its byte waits in the descriptor), the
        // descriptor is closed through the driver, which lets the watched socket go.
        pollfd done{.fd = wakeUp, .events = POLLIN, .revents = 0};
        ASSERT_EQ(::poll(&done, 1, 5000), 1);
        ASSERT_EQ(driver.closeSocket(wakeUp), 0);
        io.run();
        // curl finds the lookup done on its own timer, says REMOVE, and the exchange goes on.
        ASSERT_TRUE(result.has_value());
        EXPECT_TRUE(result->errors.empty()) << qimo::testing::errorLines(*result);
        EXPECT_EQ(result->body, "resolved");
        return;
    }
    GTEST_SKIP() << "every lookup was done before curl looked";
}

}  // namespace
}  // namespace qimo

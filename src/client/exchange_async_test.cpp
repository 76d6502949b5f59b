// The exchange as an event-driven coroutine: many in flight on one io_context, several
// io_contexts on their own threads, and exchanges that are cancelled or whose io_context goes
// away while they run.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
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

#include "client/exchange.hpp"
#include "fakes/fakes.hpp"
#include "support/run_until.hpp"
#include "support/upstream_errors.hpp"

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
void spawn(asio::io_context& io, ExchangeRequest request, std::optional<ExchangeResult>& slot) {
    // Slot is captured by reference, so the optional has to stay at its address until the exchange
    // ends or io is destroyed. Callers therefore size their vectors in full before the first
    // spawn, since growing one later would move the elements.
    asio::co_spawn(io, runExchange(std::move(request)),
                   [&slot](std::exception_ptr error, ExchangeResult result) {
                       // On an error Asio passes a default-made result along with the exception,
                       // so the throw comes first and the slot stays empty. The exception leaves
                       // through the call that is running io at that moment.
                       if (error) std::rethrow_exception(error);
                       slot.emplace(std::move(result));
                   });
}

using testing_support::runUntil;

// Fifty slow answers overlap on a single thread, a fifth of them through the proxy and a few
// compressed. The number in each query comes back as the body, so an answer delivered to the wrong
// exchange shows up as a mismatch.
TEST(ExchangeAsync, ManyInFlightOnOneIoContext) {
    FakeHttpServer server;
    server.on("/slow", [](const RecordedRequest& request) {
        // Compresses the answers for k=3, 13, 23, 33 and 43. The body check below compares with
        // plain text, so it holds for these only if the exchange decoded them.
        return ScriptedResponse{
            .body = request.query, .delay = 300ms, .gzip = request.query.ends_with('3')};
    });
    FakeProxy proxy;
    constexpr int kExchanges = 50;
    asio::io_context io(1);
    std::vector<std::optional<ExchangeResult>> results(kExchanges);
    for (int i = 0; i < kExchanges; ++i) {
        spawn(io,
              ExchangeRequest{.url = fmt::format("{}/slow?k={}", server.baseUrl(), i),
                              .proxy = i % 5 == 0 ? proxy.url() : std::string(),
                              .timeout = 20s},
              results[i]);
    }
    // The loops below dereference every slot without checking it, which is allowed only because
    // this assertion ends the test while one is still empty.
    ASSERT_TRUE(runUntil(io, [&] {
        for (const auto& result : results) {
            if (!result) return false;
        }
        return true;
    }));
    for (int i = 0; i < kExchanges; ++i) {
        ASSERT_TRUE(results[i]->errors.empty()) << i << qimo::testing::errorLines(*results[i]);
        EXPECT_EQ(results[i]->statusCode, 200);
        EXPECT_EQ(results[i]->body, fmt::format("k={}", i));
    }
    EXPECT_EQ(server.requests("/slow").size(), static_cast<std::size_t>(kExchanges));
    // One connection for each exchange, with the tunnelled ones counted as well: an exchange that
    // reused another's connection would make this number smaller than 50.
    EXPECT_EQ(server.connectionsAccepted(), static_cast<std::size_t>(kExchanges));
    // The proxy is used for i = 0, 5, ... 45, which makes ten requests.
    EXPECT_EQ(proxy.requests().size(), static_cast<std::size_t>(kExchanges / 5));
}

// A listener that answers no request until it holds `expected` connections at once (or until
// its patience runs out), then answers each with its request's target and closes them all.
class GatheringListener {
  public:
    // The socket is already listening when the constructor returns, so clients may connect at once
    // and wait in the backlog until serve() accepts them. The thread starts last, so a throw from
    // the setup never leaves one running.
    explicit GatheringListener(std::size_t expected) : expected_(expected) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // The port in address is still zero, which lets the kernel pick a free one; getsockname
        // then writes the chosen port back into address. The order bind, listen, getsockname
        // matters for that reason, and the first step to fail stops the chain.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(fd_, 128) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("gathering listener: cannot listen");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~GatheringListener() {
        // Waits for serve() to finish before closing, because the thread polls and accepts on fd_.
        // With too few clients this can take until the patience runs out.
        thread_.join();
        ::close(fd_);
    }
    // The running thread holds this object's address and the destructor closes fd_, so two objects
    // must not share them.
    GatheringListener(const GatheringListener&) = delete;
    GatheringListener& operator=(const GatheringListener&) = delete;

    std::uint16_t port() const { return port_; }
    // Atomic because the serving thread writes it while a test may read it.
    std::size_t mostHeld() const { return mostHeld_.load(); }

  private:
    void serve() {
        std::vector<int> held;
        const auto patience = std::chrono::steady_clock::now() + 20s;
        // The short poll timeout brings the loop back here about every 100 ms, so the patience is
        // checked even if nobody connects. The 20 s are less than the 30 s timeout the exchanges
        // get, so a gathering that falls short ends before their deadlines do.
        while (held.size() < expected_ && std::chrono::steady_clock::now() < patience) {
            pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
            if (::poll(&ready, 1, 100) != 1) continue;
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) held.push_back(client);
            // No connection is closed inside this loop, so the count only grows and the last value
            // stored is also the highest.
            mostHeld_ = held.size();
        }
        // Clients are served one after another in the order they were accepted. What they sent in
        // the meantime has been waiting in the kernel's socket buffers, since nothing is read
        // while gathering.
        for (int client : held) {
            std::string request;
            char buffer[4096];
            // A request head may arrive in several pieces, so reading goes on until its blank
            // line. A close or an error ends the loop with whatever has come so far.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            // Takes the text between the first two spaces: in "GET /all?k=7 HTTP/1.1" start is 4
            // and the next space is at 12, giving the 8 characters "/all?k=7". For an empty
            // request npos + 1 wraps to 0, so the target is empty and substr does not throw.
            const std::size_t start = request.find(' ') + 1;
            const std::string target = request.substr(start, request.find(' ', start) - start);
            const std::string answer = fmt::format(
                "HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", target.size(), target);
            // MSG_NOSIGNAL turns a write to a closed connection into an error return, where
            // SIGPIPE would end the whole test process.
            static_cast<void>(::send(client, answer.data(), answer.size(), MSG_NOSIGNAL));
            ::close(client);
        }
    }

    std::size_t expected_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<std::size_t> mostHeld_{0};
    std::thread thread_;
};

// One io_context holds every exchange's connection open at the same time: none waits for
// another to finish.
TEST(ExchangeAsync, AllInFlightAtOnceOnOneIoContext) {
    constexpr std::size_t kExchanges = 40;
    GatheringListener listener(kExchanges);
    asio::io_context io(1);
    std::vector<std::optional<ExchangeResult>> results(kExchanges);
    for (std::size_t i = 0; i < kExchanges; ++i) {
        spawn(
            io,
            ExchangeRequest{.url = fmt::format("http://127.0.0.1:{}/all?k={}", listener.port(), i),
                            .timeout = 30s},
            results[i]);
    }
    // Returns once io has no work left, which means that every exchange has completed.
    io.run();
    // Reaches 40 only if all connections were open together, since the listener answers nobody
    // before that. Exchanges run one by one would leave it at 1.
    EXPECT_EQ(listener.mostHeld(), kExchanges);
    for (std::size_t i = 0; i < kExchanges; ++i) {
        ASSERT_TRUE(results[i].has_value());
        ASSERT_TRUE(results[i]->errors.empty()) << i << qimo::testing::errorLines(*results[i]);
        EXPECT_EQ(results[i]->body, fmt::format("/all?k={}", i));
    }
}

// Each thread runs its own io_context and so its own multi handle (run under TSan too).
TEST(ExchangeAsync, IoContextsOnSeveralThreadsAtOnce) {
    FakeHttpServer server;
    server.on("/n", [](const RecordedRequest& request) {
        // Every answer sets a cookie so that the last check of the test can tell whether any
        // exchange sent back one that another had received.
        return ScriptedResponse{.headers = {{"Set-Cookie", "n=" + request.query}},
                                .body = request.query,
                                .delay = 50ms,
                                .gzip = request.query.ends_with('0')};
    });
    FakeProxy proxy;
    // More threads than TLS contexts on a small machine (cores + 1), so some share one.
    constexpr int kThreads = 6;
    // The key t * kEach + i is different for each exchange: t=2, i=3 gives k=19, and all keys
    // together cover 0 to 47.
    constexpr int kEach = 8;
    // Both levels get their full size before any thread starts. Each thread then writes only to
    // its own row, so the vectors need no lock.
    std::vector<std::vector<std::optional<ExchangeResult>>> results(
        kThreads, std::vector<std::optional<ExchangeResult>>(kEach));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop goes on changing it while the thread runs. The rest is
        // taken by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            asio::io_context io(1);
            for (int i = 0; i < kEach; ++i) {
                spawn(io,
                      ExchangeRequest{
                          .url = fmt::format("{}/n?k={}", server.baseUrl(), t * kEach + i),
                          .proxy = (t + i) % 2 == 0 ? proxy.url() : std::string()},
                      results[t][i]);
            }
            io.run();
        });
    }
    // The joins also make the threads' writes visible here, so results may be read only after
    // them.
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach; ++i) {
            ASSERT_TRUE(results[t][i].has_value());
            ASSERT_TRUE(results[t][i]->errors.empty()) << qimo::testing::errorLines(*results[t][i]);
            EXPECT_EQ(results[t][i]->body, fmt::format("k={}", t * kEach + i));
        }
    }
    EXPECT_EQ(server.requests("/n").size(), static_cast<std::size_t>(kThreads * kEach));
    // No request may carry a cookie, although the exchanges of one thread share an io_context and
    // earlier answers may already have set some.
    for (const auto& request : server.requests("/n")) EXPECT_EQ(request.headerCount("Cookie"), 0u);
}

// A cancelled exchange stops at once: its connection is closed and it ends by throwing
// operation_aborted, like any cancelled Asio operation, so no caller goes on as if it had failed.
TEST(ExchangeAsync, CancelledExchangeClosesItsConnectionAndThrows) {
    FakeHttpServer server(FakeHttpServer::Options{.tls = false});
    server.on("/late", ScriptedResponse{.body = "late", .delay = 30s});
    FakeProxy proxy;
    asio::io_context io(1);
    // Declared outside the call because the signal has to outlive the operation bound to its slot.
    asio::cancellation_signal cancel;
    bool ended = false;
    std::exception_ptr failure;
    std::optional<ExchangeResult> result;
    asio::co_spawn(io,
                   runExchange(ExchangeRequest{
                       .url = server.baseUrl() + "/late", .proxy = proxy.url(), .timeout = 60s}),
                   asio::bind_cancellation_slot(
                       cancel.slot(), [&](std::exception_ptr error, ExchangeResult value) {
                           // Records the exception and does not rethrow it as spawn() does, since
                           // here the abort is the expected end and must not escape from running
                           // io.
                           ended = true;
                           failure = error;
                           if (!error) result.emplace(std::move(value));
                       }));
    // Cancels only after the server has seen the request, so the signal meets an exchange that is
    // waiting for its answer. The 30 s delay keeps it waiting there.
    ASSERT_TRUE(runUntil(io, [&] { return server.requests("/late").size() == 1; }));
    EXPECT_FALSE(ended);
    // Coroutines started by co_spawn react only to terminal cancellation unless they ask for more,
    // so a weaker type could go unnoticed.
    cancel.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(runUntil(io, [&] { return ended; }));
    EXPECT_FALSE(result.has_value());
    // Rethrowing a null exception_ptr is undefined, so the test has to stop here when no exception
    // was stored.
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    ASSERT_TRUE(runUntil(io, [&] { return proxy.connectionsCurrent() == 0; }));
}

// Exchanges that are answered, time out and are cancelled, all mixed on one io_context in an
// order drawn at random (the seed is printed): each ends exactly once, either with a result or
// by throwing operation_aborted, and leaves no connection open (run under both sanitizers).
TEST(ExchangeAsync, AnsweredTimedOutAndCancelledInRandomOrder) {
    // The seed fixes the delays, timeouts, proxy choices and cancellation times, but not how
    // threads and sockets interleave. All draws come from one generator in a fixed order, so
    // adding or moving one changes what a known seed replays.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937 random(seed);
    FakeHttpServer server;
    server.on("/r", [](const RecordedRequest& request) {
        // "d=250" gives 250: the answer waits 250 ms and, the number being even, is compressed.
        const int delay = std::stoi(request.query.substr(2));  // "d=MS"
        return ScriptedResponse{.body = request.query,
                                .delay = std::chrono::milliseconds(delay),
                                .gzip = delay % 2 == 0};
    });
    FakeProxy proxy;
    constexpr int kExchanges = 40;
    asio::io_context io(1);
    // A cancellation_signal can be neither copied nor moved, so the vector must be built at its
    // final size. The handlers also keep references to its elements.
    struct Run {
        asio::cancellation_signal cancel;
        // A counter and not a flag, so that a handler called twice is noticed.
        int ends = 0;
        bool aborted = false;
        std::optional<ExchangeResult> result;
    };
    std::vector<Run> runs(kExchanges);
    // Keeps the timers alive past the loop body that creates them, because destroying a timer
    // cancels its wait.
    std::vector<std::unique_ptr<asio::steady_timer>> cancellers;
    for (int i = 0; i < kExchanges; ++i) {
        // The two ranges overlap so that both outcomes occur: a delay of 350 ms with a timeout of
        // 120 ms runs out, while 50 ms with 600 ms leaves time for the answer.
        const int delay = std::uniform_int_distribution<int>(0, 400)(random);
        const auto timeout =
            std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 800)(random));
        Run& run = runs[i];
        asio::co_spawn(
            io,
            runExchange(ExchangeRequest{.url = fmt::format("{}/r?d={}", server.baseUrl(), delay),
                                        .proxy = random() % 2 == 0 ? proxy.url() : std::string(),
                                        .timeout = timeout}),
            asio::bind_cancellation_slot(
                run.cancel.slot(), [&run](std::exception_ptr error, ExchangeResult value) {
                    ++run.ends;
                    if (error) {
                        try {
                            std::rethrow_exception(error);
                        } catch (const boost::system::system_error& e) {
                            // Any other error code leaves aborted false with no result stored,
                            // which the check after the run reports as a failure.
                            run.aborted = e.code() == asio::error::operation_aborted;
                        }
                        return;
                    }
                    run.result.emplace(std::move(value));
                }));
        // Picks about one exchange in three and cancels it after 0 to 499 ms, which may fall
        // before, during or after its natural end.
        if (random() % 3 == 0) {
            auto& timer = cancellers.emplace_back(std::make_unique<asio::steady_timer>(io));
            timer->expires_after(std::chrono::milliseconds(random() % 500));
            timer->async_wait([&run](const boost::system::error_code&) {
                // Skips exchanges that have already ended. Only one thread runs io, so no
                // completion can slip in between this check and the emit.
                if (run.ends == 0) run.cancel.emit(asio::cancellation_type::terminal);
            });
        }
    }
    io.run();
    for (int i = 0; i < kExchanges; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(runs[i].ends, 1);
        // Both sides are bool, so "not equal" means exactly one of them is true: aborted, or a
        // result, but never both or neither.
        EXPECT_NE(runs[i].aborted, runs[i].result.has_value());
        if (runs[i].result && runs[i].result->errors.empty()) {
            EXPECT_EQ(runs[i].result->statusCode, 200);
        } else if (runs[i].result) {
            // A result with errors can only come from the time limit here. The last entry is the
            // request error, and it contains "i/o timeout" whether the connect or the later
            // deadline ran out.
            EXPECT_THAT(runs[i].result->errors.back().text(), HasSubstr("timeout"))
                << qimo::testing::errorLines(*runs[i].result);
        }
    }
    const auto end = std::chrono::steady_clock::now() + 20s;
    // The proxy may notice a closed connection a little later than the client closes it, so the
    // count is polled. Sleeping is enough, as io has no work left to run.
    while (proxy.connectionsCurrent() != 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(proxy.connectionsCurrent(), 0u);
}

// Destroying the io_context with exchanges in flight destroys their coroutines, closes their
// connections and leaks nothing (AddressSanitizer checks the last part).
TEST(ExchangeAsync, IoContextDestroyedMidFlight) {
    struct Case {
        const char* name;
        bool tls;
        // Empty means a direct connection: the proxy below is still created, in Forward mode, but
        // its URL is not handed to the exchanges.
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
        std::vector<std::optional<ExchangeResult>> results(kExchanges);
        {
            // io lives in a scope of its own so that it is destroyed while the servers and the
            // result slots, which its pending handlers refer to, still exist.
            asio::io_context io(1);
            for (auto& slot : results) {
                spawn(io,
                      ExchangeRequest{.url = server.baseUrl() + "/late",
                                      .proxy = c.proxyMode ? proxy.url() : std::string(),
                                      .timeout = 60s},
                      slot);
            }
            // All four exchanges must be under way before io goes. A hanging proxy passes nothing
            // on to the server, so in that case the requests are counted at the proxy.
            ASSERT_TRUE(runUntil(io, [&] {
                return c.proxyMode == FakeProxy::Mode::Hang
                           ? proxy.requests().size() == kExchanges
                           : server.requests("/late").size() == kExchanges;
            }));
        }
        // Destroying io drops the completion handlers without calling them, so no slot is ever
        // filled.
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

// The tests of name lookups themselves (system names, many at once, given up) are the resolver's
// own (name_resolver_test.cpp).

}  // namespace
}  // namespace qimo

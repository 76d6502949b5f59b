// The server's front against slow, departed and crowding clients: the time limits, the
// connection cap, and work cancelled when its client leaves.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/log.hpp"
#include "http/server.hpp"
#include "support/eventually.hpp"
#include "support/raw_http.hpp"

namespace qimo {
namespace {

using testhttp::RawConnection;
using testhttp::requestText;
using testing::eventually;

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Waits 30 s for nothing, unless cancelled: counts the cancellations it saw.
DeferredWork holdUntilCancelled(std::atomic<int>* cancelled) {
    asio::steady_timer timer(co_await asio::this_coro::executor, 30s);
    try {
        co_await timer.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
        ++*cancelled;
        throw;
    }
    co_return HttpResponse{200, "text/plain", "held"};
}

DeferredWork answerAfter(std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    co_return HttpResponse{200, "text/plain", "late"};
}

// Log lines, captured while the test runs.
struct CapturedLog {
    CapturedLog() {
        setLogSink(
            [](std::string_view line, void* self) {
                auto* log = static_cast<CapturedLog*>(self);
                std::lock_guard lock(log->mutex);
                log->lines.emplace_back(line);
            },
            this);
    }
    ~CapturedLog() { setLogSink(nullptr, nullptr); }
    std::size_t count(std::string_view text) {
        std::lock_guard lock(mutex);
        std::size_t n = 0;
        for (const auto& line : lines) n += line.find(text) != std::string::npos;
        return n;
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

// Routes: /now answers at once, /big answers 64 MiB, /hold waits until cancelled, /late?ms=N
// answers after N ms.
class FrontTest : public ::testing::Test {
  protected:
    void start(FrontLimits limits,
               std::size_t maxConnections = std::numeric_limits<std::size_t>::max()) {
        ServerConfig config;
        config.port = 0;
        config.limits = limits;
        config.maxConnections = maxConnections;
        auto server =
            HttpServer::listen(config, [this](const HttpRequest& r) { return handle(r); });
        ASSERT_TRUE(server.has_value()) << server.error().text();
        server_ = std::move(*server);
        server_->start();
    }

    HandlerOutcome handle(const HttpRequest& request) {
        if (request.path == "/big")
            return HttpResponse{200, "text/plain", std::string(64 << 20, 'b')};
        if (request.path == "/hold") return holdUntilCancelled(&cancelled_);
        if (request.path == "/late")
            return answerAfter(std::chrono::milliseconds(std::stoi(request.query.substr(3))));
        return HttpResponse{200, "text/plain", "now " + request.query};
    }

    std::uint16_t port() const { return server_->port(); }

    std::atomic<int> cancelled_{0};
    std::unique_ptr<HttpServer> server_;
};

constexpr FrontLimits kShortHead{.header = 300ms, .idle = 30s, .write = 30s};

TEST_F(FrontTest, ARequestHeadThatDoesNotArriveInTimeGets408AndTheConnectionCloses) {
    start(kShortHead);
    struct Case {
        const char* name;
        std::vector<std::string> parts;  // sent 100 ms apart
    };
    const Case cases[] = {
        {"half a head", {"GET /now HTTP/1.1\r\nHo"}},
        // The limit covers the whole head, however steadily its lines come.
        {"a line every 100 ms",
         {"GET /now HTTP/1.1\r\n", "A: 1\r\n", "B: 2\r\n", "C: 3\r\n", "D: 4\r\n", "E: 5\r\n"}},
        {"a body that stops short",
         {"GET /now HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345"}},
    };
    std::uint64_t expected = 0;
    for (const Case& c : cases) {
        RawConnection connection(port());
        for (const std::string& part : c.parts) {
            connection.send(part);
            std::this_thread::sleep_for(100ms);
        }
        auto response = connection.readResponse();
        ASSERT_TRUE(response) << c.name;
        EXPECT_EQ(response->status, 408) << c.name;
        EXPECT_EQ(response->header("Connection"), "close") << c.name;
        EXPECT_TRUE(connection.closedByPeer()) << c.name;
        EXPECT_EQ(server_->frontStats().headerTimeouts, ++expected) << c.name;
    }
    // A request sent at once is not affected.
    auto quick = testhttp::request(port(), "GET", "/now?quick");
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->body, "now quick");
}

TEST_F(FrontTest, AConnectionThatNeverSendsIsClosedWithoutAWord) {
    start(kShortHead);
    RawConnection silent(port());
    EXPECT_EQ(silent.readToEnd(), "");
    EXPECT_EQ(server_->frontStats().headerTimeouts, 1u);
    EXPECT_TRUE(eventually([&] { return server_->frontStats().connections == 0; }));
}

TEST_F(FrontTest, AnIdleKeepAliveConnectionIsClosedAfterItsLimitAndABusyOneIsNot) {
    start(FrontLimits{.header = 30s, .idle = 300ms, .write = 30s});
    RawConnection idle(port());
    idle.send(requestText("GET", "/now?first"));
    ASSERT_TRUE(idle.readResponse());
    EXPECT_TRUE(idle.closedByPeer()) << "the answer was the last thing on it";
    EXPECT_EQ(server_->frontStats().idleTimeouts, 1u);

    // Work that takes longer than the idle limit is not cut short: upstream time is not the
    // front's to limit.
    RawConnection busy(port());
    busy.send(requestText("GET", "/late?ms=800"));
    auto answer = busy.readResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "late");
    // A connection used again within its limit stays.
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(100ms);
        busy.send(requestText("GET", "/now?again"));
        auto again = busy.readResponse();
        ASSERT_TRUE(again) << i;
        EXPECT_EQ(again->body, "now again");
    }
    EXPECT_EQ(server_->frontStats().idleTimeouts, 1u);
}

TEST_F(FrontTest, AnAnswerTheClientDoesNotTakeClosesTheConnection) {
    start(FrontLimits{.header = 30s, .idle = 30s, .write = 300ms});
    RawConnection reluctant(port());
    int small = 4096;
    ASSERT_EQ(::setsockopt(reluctant.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    reluctant.send(requestText("GET", "/big"));
    // Never read: 64 MiB cannot fit in the socket buffers, so the write stalls until the limit.
    ASSERT_TRUE(eventually([&] { return server_->frontStats().writeTimeouts == 1; }));
    EXPECT_TRUE(eventually([&] { return server_->frontStats().connections == 0; }));
    EXPECT_TRUE(eventually([&] { return server_->requestsInFlight() == 0; }));
}

// At the cap, the connection that has waited longest without a request being worked on frees its
// slot for the new one.
TEST_F(FrontTest, AtTheCapTheOldestIdleConnectionFreesASlot) {
    start(FrontLimits{}, 3);
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<RawConnection>(port()));
        idle.back()->send(requestText("GET", "/now?" + std::to_string(i)));
        ASSERT_TRUE(idle.back()->readResponse()) << i;
        ASSERT_TRUE(eventually([&] { return server_->requestsInFlight() == 0; }));
    }
    // The last one used becomes the newest: it is not the one to go.
    idle[0]->send(requestText("GET", "/now?again"));
    ASSERT_TRUE(idle[0]->readResponse());

    auto fourth = testhttp::request(port(), "GET", "/now?fourth");
    ASSERT_TRUE(fourth);
    EXPECT_EQ(fourth->body, "now fourth");
    EXPECT_TRUE(idle[1]->closedByPeer()) << "the oldest idle one went";
    EXPECT_EQ(server_->frontStats().shed, 1u);
    idle[0]->send(requestText("GET", "/now?still"));
    auto still = idle[0]->readResponse();
    ASSERT_TRUE(still);
    EXPECT_EQ(still->body, "now still");
}

// Requests being worked on are never dropped to free a slot: a new client waits until one is
// answered.
TEST_F(FrontTest, AtTheCapWithEveryRequestBeingWorkedOnNewClientsWait) {
    start(FrontLimits{}, 2);
    RawConnection first(port());
    first.send(requestText("GET", "/late?ms=600", "Connection: close\r\n"));
    RawConnection second(port());
    second.send(requestText("GET", "/late?ms=600", "Connection: close\r\n"));
    ASSERT_TRUE(eventually([&] { return server_->requestsInFlight() == 2; }));

    RawConnection third(port());  // in the listen queue, or accepted and not yet read
    third.send(requestText("GET", "/now?third"));
    std::this_thread::sleep_for(100ms);
    EXPECT_LE(server_->frontStats().connections, 3u);
    EXPECT_EQ(server_->requestsInFlight(), 2u) << "the third request is not read yet";

    for (RawConnection* busy : {&first, &second}) {
        auto answer = busy->readResponse();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body, "late");
    }
    // The slot comes from the answered connections (closing after their answers, they hold no
    // request any more).
    auto answer = third.readResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "now third");
}

// A flood of heads that never finish cannot keep a real client out: they are the ones that go.
TEST_F(FrontTest, SlowHeadsAtTheCapFreeASlotForARealClient) {
    start(FrontLimits{}, 8);
    // A burst: many accepts pick a worker before any of their sheds has run there.
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 300; ++i) {
        slow.push_back(std::make_unique<RawConnection>(port()));
        slow.back()->send("GET /now HTTP/1.1\r\nX-Slow: ");
    }
    // Back at the cap well before any head's time limit (30 s) could have closed the rest.
    EXPECT_TRUE(eventually([&] { return server_->frontStats().connections <= 8; }))
        << server_->frontStats().connections << " open";
    for (int i = 0; i < 5; ++i) {
        auto response = testhttp::request(port(), "GET", "/now?real");
        ASSERT_TRUE(response) << i;
        EXPECT_EQ(response->body, "now real");
    }
    EXPECT_LE(server_->frontStats().connections, 8u);
    EXPECT_GE(server_->frontStats().shed, 292u);
}

// At a cap of two, one client sends a whole head whose body never comes (its connection may not
// be closed to free a slot) and another a head that never ends (it may, past the grace): a third
// client
// is let in by closing the unfinished head, whichever came first and on whichever I/O thread,
// long before any head's time limit.
TEST_F(FrontTest, AClientBehindABodyThatNeverComesGetsTheSlotOfAnUnfinishedHead) {
    for (const bool bodyFirst : {true, false}) {
        start(FrontLimits{.header = 8s, .idle = 30s, .write = 30s}, 2);
        const std::string noBody = "POST /now HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n";
        const std::string unfinished = "GET /now HTTP/1.1\r\nHost: x\r\nX-Slow: ";
        RawConnection first(port());
        first.send(bodyFirst ? noBody : unfinished);
        ASSERT_TRUE(eventually([&] { return server_->frontStats().connections == 1; }));
        RawConnection second(port());
        second.send(bodyFirst ? unfinished : noBody);
        ASSERT_TRUE(eventually([&] { return server_->frontStats().connections == 2; }));

        auto third = testhttp::request(port(), "GET", "/now?third");
        ASSERT_TRUE(third) << bodyFirst;
        EXPECT_EQ(third->body, "now third") << bodyFirst;
        const FrontStats stats = server_->frontStats();
        EXPECT_EQ(stats.shed, 1u) << bodyFirst << ": the unfinished head freed the slot";
        EXPECT_EQ(stats.headerTimeouts, 0u) << bodyFirst << ": not its time limit";
        EXPECT_TRUE((bodyFirst ? second : first).closedByPeer()) << bodyFirst;
        server_.reset();
    }
}

// A burst larger than the cap, each client's request already sent: none is dropped. The cap holds
// the first ones while the rest wait in the listen queue, and they are served in rounds.
TEST_F(FrontTest, ABurstLargerThanTheCapIsServedInRoundsAndNoneIsDropped) {
    start(FrontLimits{}, 4);
    std::vector<std::unique_ptr<RawConnection>> burst;
    for (int i = 0; i < 24; ++i) {
        burst.push_back(std::make_unique<RawConnection>(port()));
        burst.back()->send(requestText("GET", "/late?ms=150", "Connection: close\r\n"));
    }
    EXPECT_TRUE(eventually([&] { return server_->acceptPaused(); }))
        << "every connection busy: new clients wait";
    for (std::size_t i = 0; i < burst.size(); ++i) {
        auto answer = burst[i]->readResponse();
        ASSERT_TRUE(answer) << i;
        EXPECT_EQ(answer->body, "late") << i;
        EXPECT_LE(server_->frontStats().connections, 4u);
    }
    // Connections lingering after their answer may have freed slots (their answers were all
    // read above); no client was closed before it was answered.
    EXPECT_TRUE(eventually([&] { return !server_->acceptPaused(); }));
}

// A connection shed while its head arrives, or while its client leaves, is counted out once:
// afterwards every connection that comes is still served.
TEST_F(FrontTest, ConnectionsShedOrAbandonedAtTheCapAreCountedOutOnce) {
    start(FrontLimits{.header = 2s, .idle = 30s, .write = 30s}, 3);
    for (int round = 0; round < 3; ++round) {
        std::vector<std::unique_ptr<RawConnection>> clients;
        for (int i = 0; i < 8; ++i) {
            clients.push_back(std::make_unique<RawConnection>(port()));
            // Half the heads never finish; the rest ask for work and leave before the answer.
            clients.back()->send(i % 2 == 0 ? std::string("GET /late?ms=400 HTTP/1.1\r\nX-A: ")
                                            : requestText("GET", "/late?ms=400"));
        }
        std::this_thread::sleep_for(350ms);
        clients.clear();
        ASSERT_TRUE(eventually([&] {
            return server_->frontStats().connections == 0 && server_->requestsInFlight() == 0;
        })) << round
            << ": " << server_->frontStats().connections << " open";
        auto fresh = testhttp::request(port(), "GET", "/now?fresh");
        ASSERT_TRUE(fresh) << round;
        EXPECT_EQ(fresh->body, "now fresh") << round;
    }
}

// Answers the front makes itself carry the request's id too: the client's when its head got that
// far, else a new one.
TEST_F(FrontTest, AnswersOfTheFrontCarryARequestId) {
    start(FrontLimits{.header = 300ms, .idle = 30s, .write = 30s});
    const std::string sane = "X-Request-Id: churn-42\r\n";
    struct Case {
        const char* name;
        std::string bytes;
        int status;
        bool clientId;  // the client's own id comes back
    };
    const Case cases[] = {
        {"a malformed request line", "GET\r\n\r\n", 400, false},
        {"a head past the limit",
         "GET /now HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 431,
         false},
        {"a body past the limit",
         "GET /now HTTP/1.1\r\nHost: x\r\n" + sane + "Content-Length: 2000000\r\n\r\n", 413, true},
        {"a body that stops short",
         "GET /now HTTP/1.1\r\nHost: x\r\n" + sane + "Content-Length: 10\r\n\r\n123", 408, true},
        {"a head that stops short", "GET /now HTTP/1.1\r\nHost: x\r\n", 408, false},
        {"HTTP/1.1 without Host", "GET /now HTTP/1.1\r\n" + sane + "\r\n", 400, true},
    };
    for (const Case& c : cases) {
        RawConnection connection(port());
        try {
            connection.send(c.bytes);
        } catch (const std::exception&) {
            // The server may close before a large head is all sent; its answer is still there.
        }
        auto response = connection.readResponse();
        ASSERT_TRUE(response) << c.name;
        EXPECT_EQ(response->status, c.status) << c.name;
        auto id = response->header("X-Request-Id");
        ASSERT_TRUE(id) << c.name;
        if (c.clientId) {
            EXPECT_EQ(*id, "churn-42") << c.name;
        } else {
            EXPECT_EQ(id->size(), 32u) << c.name << ": " << *id;
        }
    }
}

TEST_F(FrontTest, AClientThatLeavesCancelsItsWork) {
    start(FrontLimits{});
    CapturedLog log;
    {
        RawConnection leaving(port());
        leaving.send(requestText("GET", "/hold"));
        ASSERT_TRUE(eventually([&] { return server_->requestsInFlight() == 1; }));
    }
    ASSERT_TRUE(eventually([&] { return cancelled_ == 1; }));
    EXPECT_TRUE(eventually([&] { return server_->requestsInFlight() == 0; }));
    EXPECT_EQ(server_->frontStats().clientsGone, 1u);
    EXPECT_TRUE(eventually([&] { return server_->frontStats().connections == 0; }));
    EXPECT_EQ(log.count("客户端已断开, 取消请求 /hold"), 1u);

    // A reset is a departure too.
    {
        RawConnection reset(port());
        reset.send(requestText("GET", "/hold"));
        ASSERT_TRUE(eventually([&] { return server_->requestsInFlight() == 1; }));
        linger abort{1, 0};
        ASSERT_EQ(::setsockopt(reset.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    }
    ASSERT_TRUE(eventually([&] { return cancelled_ == 2; }));
    EXPECT_EQ(server_->frontStats().clientsGone, 2u);
}

// Bytes of the next request that arrive while one is worked on are kept, not taken for a
// departure, and answered in order.
TEST_F(FrontTest, APipelinedRequestWhileWorkRunsIsKeptAndAnswered) {
    start(FrontLimits{});
    RawConnection connection(port());
    connection.send(requestText("GET", "/late?ms=300"));
    ASSERT_TRUE(eventually([&] { return server_->requestsInFlight() == 1; }));
    connection.send(requestText("GET", "/now?next"));
    auto first = connection.readResponse();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, "late");
    auto second = connection.readResponse();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "now next");
    EXPECT_EQ(cancelled_, 0);
    EXPECT_EQ(server_->frontStats().clientsGone, 0u);
}

}  // namespace
}  // namespace qimo

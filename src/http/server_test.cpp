/*
 * Drives a real HttpServer over loopback sockets and checks status lines, headers, bodies and
 * closes as a client sees them. The test thread talks through RawConnection, while the fixture's
 * handler and its coroutines run on the server's I/O threads; the two sides meet in the server's
 * counters and in two atomics of the fixture. ServerTest starts a server before each test, whereas
 * ServerDrainTest leaves that to the test, which must call startWithGrace before it uses port() or
 * server_. A socket does not tell when the server has taken up a request, so tests poll
 * requestsInFlight before they hang up or begin a drain.
 */
#include "http/server.hpp"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "support/eventually.hpp"
#include "support/raw_http.hpp"

namespace qimo {
namespace {

using testhttp::RawConnection;
using testhttp::requestText;
using testing::eventually;

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Answers "slow" after `ms` milliseconds; counts the works that ran to their end.
DeferredWork slowAnswer(int ms, std::atomic<int>* finished) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await timer.async_wait(asio::use_awaitable);
    // Reached only when the timer ran its full time: a cancelled wait throws out of the co_await
    // above. That is why tests can read a count of 0 as "the work was cut short".
    ++*finished;
    co_return HttpResponse{200, "text/plain", "slow"};
}

// Waits (without holding its thread) until a second /meet has arrived, for up to 20 s.
DeferredWork meet(std::atomic<int>* arrived) {
    // Counted before the first wait, so the second arrival sees 2, skips the loop and answers at
    // once, while the first notices at its next poll.
    ++*arrived;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // 4000 rounds of 5 ms make the 20 s. The bound turns a server that runs deferred work one by
    // one into a 504 "alone" instead of a test that hangs.
    for (int i = 0; i < 4000 && arrived->load() < 2; ++i) {
        timer.expires_after(5ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
    // Read again because the loop ends both when the other request came and when the rounds ran
    // out.
    bool met = arrived->load() >= 2;
    co_return HttpResponse{met ? 200 : 504, "text/plain", met ? "met" : "alone"};
}

// Answers "stayed" when the work resumed after each wait on the thread it started on.
DeferredWork stayOnThread() {
    // Taken before the first suspension, so it names the thread that began the coroutine.
    auto started = std::this_thread::get_id();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    bool stayed = true;
    for (int i = 0; i < 5; ++i) {
        timer.expires_after(1ms);
        co_await timer.async_wait(asio::use_awaitable);
        // Once false it stays false: a single resumption elsewhere is reported even if later ones
        // return to the first thread.
        stayed = stayed && std::this_thread::get_id() == started;
    }
    co_return HttpResponse{200, "text/plain", stayed ? "stayed" : "moved"};
}

// The wait comes before the throw so that the exception leaves a coroutine that was suspended and
// resumed, after handle has returned. /throw covers the other path, an exception out of the
// handler call itself.
DeferredWork throwLater() {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    co_await timer.async_wait(asio::use_awaitable);
    throw std::runtime_error("secret detail");
}

// A server with a small route set of its own, so the tests see the server and not the endpoints:
//   /now        immediate 200, body = method and query
//   /auth       immediate 200, body = the Authorization header; extra headers in the answer
//   /slow?ms=N  deferred, answers after N ms with body "slow"
//   /meet       deferred, waits until two /meet requests run at the same time
//   /stay       deferred, says whether it stayed on one thread across its waits
//   /throw      the handler throws;  /throw-later  the deferred work throws
class ServerTest : public ::testing::Test {
  protected:
    // A fatal failure in here makes GoogleTest skip the test body, so no test runs with a null
    // server_ when listening failed.
    void SetUp() override { startServer(ephemeral()); }

    static ServerConfig ephemeral() {
        ServerConfig config;
        config.port = 0;
        // The owner's answer to a handler that throws (the API's JSON envelope, say).
        config.internalError =
            jsonResponse(500, "{\"error\":\"服务器内部错误\",\"success\":false}\n");
        return config;
    }

    // The handler captures this fixture, so the server must be gone before the fixture's counters
    // are. listen has already bound the port when it returns, which is why port() can be used for
    // connecting right after start.
    void startServer(ServerConfig config) {
        auto server =
            HttpServer::listen(config, [this](const HttpRequest& r) { return handle(r); });
        ASSERT_TRUE(server.has_value()) << server.error().text();
        server_ = std::move(*server);
        server_->start();
    }

    // Runs on the I/O threads, possibly on two at once, so it touches no fixture state but the
    // atomics. Returning an HttpResponse answers at once; returning a DeferredWork hands the
    // server a coroutine to run. The path comes without its query: "/now?n=1" arrives as path
    // "/now" and query "n=1".
    HandlerOutcome handle(const HttpRequest& request) {
        if (request.path == "/now")
            return HttpResponse{200, "text/plain", request.method + " " + request.query};
        if (request.path == "/auth") {
            // The body echoes the Authorization value, which lets a test see exactly what reached
            // the handler.
            return HttpResponse{401,
                                "text/plain",
                                request.authorization,
                                {{"WWW-Authenticate", "Bearer"}, {"Cache-Control", "no-store"}}};
        }
        // The query must have the form "ms=N": substr(3) drops "ms=", so "ms=300" gives 300.
        // Anything that is not a number after it makes stoi throw.
        if (request.path == "/slow")
            return slowAnswer(std::stoi(request.query.substr(3)), &finished_);
        if (request.path == "/meet") return meet(&arrived_);
        if (request.path == "/stay") return stayOnThread();
        if (request.path == "/throw") throw std::runtime_error("secret detail");
        if (request.path == "/throw-later") return throwLater();
        return HttpResponse{404, "text/plain", "none"};
    }

    std::uint16_t port() const { return server_->port(); }

    // Atomic because coroutines on the I/O threads raise it while the test thread reads it.
    std::atomic<int> finished_{0};
    std::atomic<int> arrived_{0};
    // Declared last, hence destroyed first: its destructor stops the I/O threads before the
    // counters that running coroutines point to disappear.
    std::unique_ptr<HttpServer> server_;
};

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    RawConnection connection(port());
    for (int i = 0; i < 3; ++i) {
        connection.send(requestText("GET", "/now?n=" + std::to_string(i)));
        auto response = connection.readResponse();
        ASSERT_TRUE(response) << i;
        EXPECT_EQ(response->status, 200);
        // The round's number in the body shows that each answer belongs to its own request and is
        // not a repeat of an earlier one.
        EXPECT_EQ(response->body, "GET n=" + std::to_string(i));
        EXPECT_EQ(response->header("Content-Type"), "text/plain");
        // Keep-alive is the default in HTTP/1.1, so an answer that leaves the connection open
        // carries no Connection header.
        EXPECT_FALSE(response->header("Connection").has_value());
    }
    // A deferred answer on the same connection, after three immediate ones, shows that both kinds
    // can be mixed on it.
    connection.send(requestText("GET", "/slow?ms=1"));
    auto deferred = connection.readResponse();
    ASSERT_TRUE(deferred);
    EXPECT_EQ(deferred->body, "slow");
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrderEvenWhenTheFirstIsSlow) {
    RawConnection connection(port());
    // All three requests go out in one write. The last two could be answered at once and would
    // overtake the first, which takes 300 ms, if answers were written as they became ready.
    connection.send(requestText("GET", "/slow?ms=300") + requestText("GET", "/now?second") +
                    requestText("POST", "/now?third"));
    std::vector<std::string> bodies;
    for (int i = 0; i < 3; ++i) {
        auto response = connection.readResponse();
        ASSERT_TRUE(response) << i;
        bodies.push_back(response->body);
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{"slow", "GET second", "POST third"}));
}

TEST_F(ServerTest, DeferredWorkOfDifferentRequestsRunsAtTheSameTime) {
    // Each /meet waits for the other: with any queueing of deferred work the two never meet.
    RawConnection first(port());
    // Two connections are needed because one connection answers its requests in order, so the
    // second /meet could be held up behind the first.
    RawConnection second(port());
    first.send(requestText("GET", "/meet"));
    second.send(requestText("GET", "/meet"));
    auto a = first.readResponse();
    auto b = second.readResponse();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->body, "met");
    EXPECT_EQ(b->body, "met");
}

TEST_F(ServerTest, DeferredWorkStaysOnTheThreadItStartedOn) {
    // Several connections, so that every I/O thread runs some.
    std::vector<std::unique_ptr<RawConnection>> clients;
    // Six clients for the two I/O threads of the default configuration. All of them send before
    // any answer is read, so their waits can overlap.
    for (int i = 0; i < 6; ++i) {
        clients.push_back(std::make_unique<RawConnection>(port()));
        clients.back()->send(requestText("GET", "/stay"));
    }
    for (auto& client : clients) {
        auto response = client->readResponse();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, "stayed");
    }
}

TEST_F(ServerTest, HeadGetsTheHeadersWithTheWouldBeLengthAndNoBody) {
    RawConnection connection(port());
    connection.send(requestText("HEAD", "/now?x") + requestText("GET", "/now?after"));
    // The flag tells the reader that no body follows, although Content-Length names one; without
    // it the reader would wait for bytes that do not come.
    auto head = connection.readResponse(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    // The handler's body would have been "HEAD x", so the header must say 6.
    EXPECT_EQ(head->header("Content-Length"), std::to_string(std::string("HEAD x").size()));
    // Had a body been sent, it would be read as the start of the next answer.
    auto next = connection.readResponse();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(next->body, "GET after");
}

TEST_F(ServerTest, BadRequestsGetAnErrorStatusAndTheConnectionIsClosed) {
    struct Case {
        const char* name;
        std::string bytes;
        int status;
    };
    // The big header has 70 * 1024 = 71680 bytes, above the 65536 of 64 KiB. The last case
    // declares 2000000 body bytes but sends none, so its 413 has to come from the declared length
    // alone.
    Case cases[] = {
        {"garbage request line", "GARBAGE\r\n\r\n", 400},
        {"bad version", "GET /now HTTP/x.1\r\nHost: a\r\n\r\n", 400},
        {"header without colon", "GET /now HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n", 400},
        {"no Host in HTTP/1.1", "GET /now HTTP/1.1\r\n\r\n", 400},
        {"relative target", "GET now HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        {"bad escape in path", "GET /n%zzow HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        {"two lengths",
         "GET /now HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
        {"headers over 64 KiB",
         "GET /now HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 431},
        {"body over the limit", "POST /now HTTP/1.1\r\nHost: a\r\nContent-Length: 2000000\r\n\r\n",
         413},
    };
    for (const Case& c : cases) {
        // A new connection for each case, since the error answer ends the one it was sent on.
        RawConnection connection(port());
        connection.send(c.bytes);
        auto response = connection.readResponse();
        ASSERT_TRUE(response) << c.name;
        EXPECT_EQ(response->status, c.status) << c.name;
        EXPECT_EQ(response->header("Connection"), "close") << c.name;
        // After a request that could not be parsed or was not read to its end, the server cannot
        // tell where the next one would begin, so the connection must not be reused.
        EXPECT_TRUE(connection.closedByPeer()) << c.name;
    }
    // And the server still serves.
    auto after = testhttp::request(port(), "GET", "/now?alive");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "GET alive");
}

TEST_F(ServerTest, HeadersJustUnderTheLimitAreAccepted) {
    RawConnection connection(port());
    // 60 * 1024 = 61440 bytes plus the short lines around them stay below 65536. Together with the
    // 70 KiB case above this brackets the limit from both sides.
    connection.send("GET /now HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(60 * 1024, 'a') +
                    "\r\n\r\n");
    auto response = connection.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
}

TEST_F(ServerTest, AHandlerThatThrowsGivesA500EnvelopeWithoutTheDetail) {
    // Covers both places an exception can come from: the handler call and the coroutine it
    // returned.
    for (const char* target : {"/throw", "/throw-later"}) {
        RawConnection connection(port());
        connection.send(requestText("GET", target) + requestText("GET", "/now?next"));
        auto response = connection.readResponse();
        ASSERT_TRUE(response) << target;
        EXPECT_EQ(response->status, 500) << target;
        // The default internalError is plain text, so JSON here shows that the answer set in
        // ephemeral() was used.
        EXPECT_EQ(response->header("Content-Type"), "application/json") << target;
        // Both routes throw "secret detail"; no part of that text may reach the client.
        EXPECT_EQ(response->body.find("secret"), std::string::npos) << target;
        EXPECT_TRUE(response->body.ends_with("\"success\":false}\n")) << response->body;
        // The connection goes on.
        auto next = connection.readResponse();
        ASSERT_TRUE(next) << target;
        EXPECT_EQ(next->body, "GET next") << target;
    }
}

TEST_F(ServerTest, ConnectionCloseAndHttp10AreHonoured) {
    {
        RawConnection connection(port());
        // The second request is already on its way when the first one asks for the close, so the
        // server must stop at the first even with more bytes to read.
        connection.send(requestText("GET", "/now?a", "Connection: close\r\n") +
                        requestText("GET", "/now?b"));
        auto response = connection.readResponse();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, "GET a");
        EXPECT_EQ(response->header("Connection"), "close");
        EXPECT_TRUE(connection.closedByPeer());  // the pipelined second request is not answered
    }
    {
        RawConnection connection(port());
        // HTTP/1.0 needs no Host header, unlike the 1.1 case that gets a 400, and it closes after
        // the answer unless the client asks otherwise.
        connection.send("GET /now?old HTTP/1.0\r\n\r\n");
        auto response = connection.readResponse();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, "GET old");
        EXPECT_TRUE(connection.closedByPeer());
    }
    {
        RawConnection connection(port());
        connection.send("GET /now?kept HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
        auto response = connection.readResponse();
        ASSERT_TRUE(response);
        // A 1.0 client assumes a close, so the server has to say that it keeps the connection
        // open; the second request then proves that it did.
        EXPECT_EQ(response->header("Connection"), "keep-alive");
        connection.send("GET /now?again HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
        auto again = connection.readResponse();
        ASSERT_TRUE(again);
        EXPECT_EQ(again->body, "GET again");
    }
}

TEST_F(ServerTest, BodiesAreReadAndDroppedIncludingAfterExpectContinue) {
    RawConnection connection(port());
    // The five bytes of "hello" must be consumed although no handler looks at them. Left in the
    // buffer, they would be read as the start of the next request line, "helloGET /now?c".
    connection.send(requestText("POST", "/now?b", "Content-Length: 5\r\n") + "hello" +
                    requestText("GET", "/now?c"));
    auto first = connection.readResponse();
    auto second = connection.readResponse();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, "POST b");
    EXPECT_EQ(second->body, "GET c");

    // With this Expect header the client holds its body back until the server says 100. The
    // interim answer is therefore read first, before the three body bytes go out.
    connection.send(requestText("PUT", "/now?d", "Content-Length: 3\r\nExpect: 100-continue\r\n"));
    auto interim = connection.readResponse();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    connection.send("abc");
    auto final = connection.readResponse();
    ASSERT_TRUE(final);
    EXPECT_EQ(final->body, "PUT d");
}

TEST_F(ServerTest, AbsoluteFormTargetsAndEncodedPathsReachTheirRoute) {
    // The target carries a scheme and host, as sent to a proxy; the handler must still see the
    // path "/now".
    auto absolute = testhttp::request(port(), "GET", "http://127.0.0.1/now?abs");
    ASSERT_TRUE(absolute);
    EXPECT_EQ(absolute->body, "GET abs");
    // %6F is the letter "o", so the path has to be decoded before it is matched: "/n%6Fw" becomes
    // "/now".
    auto encoded = testhttp::request(port(), "GET", "/n%6Fw?enc");
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->body, "GET enc");
}

TEST_F(ServerTest, AClientThatVanishesMidRequestOrMidWaitDoesNotHurt) {
    {
        RawConnection connection(port());
        // Cut off inside the Host header, so no complete request ever reaches the handler.
        connection.send("GET /now HTTP/1.1\r\nHo");
    }
    {
        RawConnection connection(port());
        connection.send(requestText("GET", "/slow?ms=2000"));
        // Without this wait the client could be gone before its request was read, and there would
        // be no running work to cancel.
        ASSERT_TRUE(eventually([&] { return server_->requestsInFlight() == 1; }));
    }  // closed while the work runs: the work is cancelled, nothing is answered
    EXPECT_TRUE(eventually([&] { return server_->requestsInFlight() == 0; }));
    // One, though two clients left: the one with half a request had no work running and does not
    // count.
    EXPECT_EQ(server_->frontStats().clientsGone, 1u);
    EXPECT_EQ(finished_, 0) << "the work stopped before its end";
    auto after = testhttp::request(port(), "GET", "/now?still");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "GET still");
}

TEST_F(ServerTest, ServesIpv6LoopbackToo) {
    // Works because an empty host listens on all interfaces, dual-stack; the machine must have an
    // IPv6 loopback.
    RawConnection connection(port(), "::1");
    connection.send(requestText("GET", "/now?six"));
    auto response = connection.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "GET six");
}

// Collects log lines for the out-of-descriptors test.
struct LogLines {
    // Guards lines: the server's threads append through sink while the test thread searches.
    std::mutex mutex;
    std::vector<std::string> lines;
    // Static because setLogSink takes a plain function and a context pointer; the pointer given
    // there comes back as self.
    static void sink(std::string_view line, void* self) {
        auto* log = static_cast<LogLines*>(self);
        std::lock_guard lock(log->mutex);
        log->lines.emplace_back(line);
    }
    bool contains(std::string_view text) {
        std::lock_guard lock(mutex);
        for (const auto& line : lines) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
};

TEST_F(ServerTest, RunningOutOfDescriptorsOnAcceptBacksOffAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
    // UBSan's vptr check probes memory through a pipe; with no descriptor left it reports every
    // virtual call as invalid. The back-off itself is covered by the other builds.
    GTEST_SKIP() << "needs descriptors the sanitizer runtime would take";
#endif
    LogLines log;
    // The sink points at a local, so it has to be taken out again before this test returns.
    setLogSink(&LogLines::sink, &log);

    // Client sockets are made first; they connect once no descriptor is left, so the kernel
    // completes the connections but the server cannot accept them.
    // Nothing below may need a descriptor while the limit is tight (sanitizer checks included).
    const std::uint16_t serverPort = port();
    std::vector<int> sockets;
    for (int i = 0; i < 3; ++i) sockets.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    // dup returns the lowest free number, so every number below it is in use. The limit is one
    // above the highest number allowed: if 0 to 11 are open, dup gives 12, and a limit of 12
    // leaves nothing to hand out.
    int lowestFree = ::dup(0);
    ::close(lowestFree);
    rlimit tight = original;
    // Only the soft limit is lowered. The hard limit stays, which lets the process raise the soft
    // one back without privileges.
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<std::unique_ptr<RawConnection>> waiting;
    for (int fd : sockets) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(serverPort);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Connecting uses a descriptor that already exists. The kernel completes the handshake
        // from the listen queue, so this succeeds before the server has accepted anything.
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // Wraps the connected socket; a RawConnection that opened its own would fail under the
        // tight limit.
        waiting.push_back(std::make_unique<RawConnection>(testhttp::AdoptFd{}, fd));
    }

    bool logged = false;
    // Waits up to 200 * 50 ms = 10 s for the failed accept to show up in the log.
    for (int i = 0; i < 200 && !logged; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        logged = log.contains("accept 失败");
    }
    // Restored before the result is checked, because a failure report and the exchanges below may
    // need descriptors again.
    setrlimit(RLIMIT_NOFILE, &original);
    setLogSink(nullptr, nullptr);
    EXPECT_TRUE(logged) << ::testing::PrintToString(log.lines);

    // These are the same connections that could not be accepted before, so answers on them show
    // that they stayed queued and that accepting resumed by itself.
    for (auto& connection : waiting) {
        connection->send(requestText("GET", "/now?back"));
        auto response = connection->readResponse();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, "GET back");
    }
}

TEST_F(ServerTest, TheAuthorizationHeaderReachesTheHandlerAndExtraHeadersAreWritten) {
    RawConnection connection(port());
    // The value contains a space and must arrive whole. The second request has no such header and
    // expects an empty body, which shows that the value does not carry over between requests on
    // one connection.
    connection.send(requestText("GET", "/auth", "Authorization: Bearer abc def\r\n") +
                    requestText("GET", "/auth"));
    auto withHeader = connection.readResponse();
    auto without = connection.readResponse();
    ASSERT_TRUE(withHeader && without);
    EXPECT_EQ(withHeader->status, 401);
    EXPECT_EQ(withHeader->body, "Bearer abc def");
    EXPECT_EQ(withHeader->header("WWW-Authenticate"), "Bearer");
    EXPECT_EQ(withHeader->header("Cache-Control"), "no-store");
    EXPECT_EQ(withHeader->header("Content-Type"), "text/plain");
    EXPECT_EQ(without->body, "");
}

TEST_F(ServerTest, AClientThatHangsUpBeforeItsAnswerLeavesNothingInFlight) {
    // Several at once, on every I/O thread: each work is cancelled, nothing is answered.
    {
        std::vector<std::unique_ptr<RawConnection>> clients;
        for (int i = 0; i < 6; ++i) {
            clients.push_back(std::make_unique<RawConnection>(port()));
            clients.back()->send(requestText("GET", "/slow?ms=5000"));
        }
        // All six must be running before the clients are destroyed at the end of this block;
        // otherwise fewer than six would count as gone during their work.
        ASSERT_TRUE(eventually([&] { return server_->requestsInFlight() == 6; }));
    }
    EXPECT_TRUE(eventually([&] { return server_->requestsInFlight() == 0; }));
    EXPECT_EQ(server_->frontStats().clientsGone, 6u);
    EXPECT_EQ(finished_, 0);
    // Polled separately, as a connection may be counted as open a little longer than its request
    // is counted as in flight.
    EXPECT_TRUE(eventually([&] { return server_->frontStats().connections == 0; }));
}

// The drain, started by hand as SIGTERM would start it.
class ServerDrainTest : public ServerTest {
  protected:
    // Empty on purpose: the grace period must be set before the server starts, so each test starts
    // its own through startWithGrace.
    void SetUp() override {}

    void startWithGrace(std::chrono::milliseconds grace) {
        ServerConfig config = ephemeral();
        config.shutdownGrace = grace;
        startServer(config);
    }
};

TEST_F(ServerDrainTest,
       WorkInFlightIsAnsweredWithConnectionCloseIdleConnectionsCloseAndNewOnesAreRefused) {
    startWithGrace(30s);
    RawConnection idle(port());
    idle.send(requestText("GET", "/now?first"));
    // Once its answer is read, this connection is open with nothing to do, the state a drain
    // should close.
    ASSERT_TRUE(idle.readResponse());
    // The answer counts as in flight until its write has completed on the server's side.
    ASSERT_TRUE(eventually([&] { return server_->requestsInFlight() == 0; }));
    RawConnection busy(port());
    busy.send(requestText("GET", "/slow?ms=400"));
    ASSERT_TRUE(eventually([&] { return server_->requestsInFlight() == 1; }));
    // Taken before the drain, while the server still listens on it, for the connection attempt
    // below.
    const std::uint16_t serverPort = port();

    EXPECT_EQ(server_->drainElapsed(), std::chrono::steady_clock::duration::zero());
    server_->beginDrain();
    // Polled because beginDrain may return before the drain shows as begun.
    ASSERT_TRUE(eventually([&] { return server_->draining(); }));
    EXPECT_TRUE(idle.closedByPeer());
    // The drain's age grows while the slow request still runs.
    ASSERT_TRUE(eventually(
        [&] { return server_->drainElapsed() > std::chrono::steady_clock::duration::zero(); }));
    const auto early = server_->drainElapsed();
    std::this_thread::sleep_for(20ms);
    EXPECT_GT(server_->drainElapsed(), early);
    // RawConnection throws when it cannot connect, so this shows that the port no longer accepts
    // while the slow request is still being served.
    EXPECT_THROW(RawConnection refused(serverPort), std::runtime_error);

    auto answer = busy.readResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "slow");
    EXPECT_EQ(answer->header("Connection"), "close");
    EXPECT_TRUE(busy.closedByPeer());

    DrainReport report = server_->wait();
    // Only the slow answer counts; the idle connection's request was answered before the drain
    // began, which the wait for zero in flight above made sure of.
    EXPECT_EQ(report.completed, 1u);
    EXPECT_EQ(report.abandoned, 0u);
    EXPECT_EQ(server_->requestsInFlight(), 0u);
}

TEST_F(ServerDrainTest, PipelinedRequestsAfterTheOneInFlightAreNotStarted) {
    startWithGrace(30s);
    RawConnection busy(port());
    busy.send(requestText("GET", "/slow?ms=300"));
    ASSERT_TRUE(eventually([&] { return server_->requestsInFlight() == 1; }));
    // Sent once the slow request is in flight, so it queues behind it on the same connection. The
    // drain lets the first finish and closes without an answer to this one.
    busy.send(requestText("GET", "/now?late"));
    server_->beginDrain();
    auto answer = busy.readResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "slow");
    EXPECT_EQ(answer->header("Connection"), "close");
    EXPECT_TRUE(busy.closedByPeer());
    EXPECT_EQ(server_->wait().completed, 1u);
}

TEST_F(ServerDrainTest, WithNothingInFlightTheDrainEndsAtOnce) {
    startWithGrace(30s);
    // The grace is 30 s, but it is an upper bound: with no request to wait for, the drain has no
    // reason to use it.
    server_->beginDrain();
    DrainReport report = server_->wait();
    EXPECT_EQ(report.completed, 0u);
    EXPECT_EQ(report.abandoned, 0u);
    // Still true after the drain has ended: the state does not fall back.
    EXPECT_TRUE(server_->draining());
}

TEST_F(ServerDrainTest, WorkStillRunningAfterTheGraceIsAbandonedAndCounted) {
    struct Case {
        const char* name;
        std::chrono::milliseconds grace;
        bool endAtOnce;  // as a second signal does
    };
    // The work takes 60 s and outlasts both cases. The first ends when its 100 ms of grace are
    // over, the second has 30 s of grace and ends through endDrainNow.
    Case cases[] = {{"grace passes", 100ms, false}, {"ended at once", 30s, true}};
    for (const Case& c : cases) {
        startWithGrace(c.grace);
        RawConnection busy(port());
        busy.send(requestText("GET", "/slow?ms=60000"));
        // A request that finishes before the drain, to check that completed leaves such answers
        // out.
        RawConnection quick(port());
        quick.send(requestText("GET", "/slow?ms=1"));
        ASSERT_TRUE(quick.readResponse()) << c.name;
        // Only the long one is left once the quick answer's write has completed.
        ASSERT_TRUE(eventually([&] { return server_->requestsInFlight() == 1; })) << c.name;
        server_->beginDrain();
        if (c.endAtOnce) server_->endDrainNow();
        DrainReport report = server_->wait();
        EXPECT_EQ(report.abandoned, 1u) << c.name;
        EXPECT_EQ(report.completed, 0u) << c.name;
        EXPECT_FALSE(busy.readResponse()) << c.name << ": no answer, the connection is closed";
        server_.reset();  // the abandoned work goes with its I/O context
        // The one is the quick request. The server was destroyed first, so no coroutine can change
        // the count any more, and the long work added nothing to it.
        EXPECT_EQ(finished_, 1) << c.name;
        // Back to zero because the next case uses the same fixture with a new server.
        finished_ = 0;
    }
}

TEST(ServerListen, AHostBindsThatAddressOnly) {
    ServerConfig config;
    config.host = "127.0.0.1";
    config.port = 0;
    auto server = HttpServer::listen(config, [](const HttpRequest& r) {
        return HandlerOutcome(HttpResponse{200, "text/plain", r.query});
    });
    ASSERT_TRUE(server) << server.error().text();
    (*server)->start();
    auto answer = testhttp::request((*server)->port(), "GET", "/?v4");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "v4");
    // An IPv4 address was bound, so the same port on the IPv6 loopback must refuse.
    EXPECT_THROW(RawConnection((*server)->port(), "::1"), std::runtime_error);

    ServerConfig bad;
    // The host has to be an address, not a name with a port. As it contains a colon, the error
    // text puts it in brackets before the port: "[localhost:1]:0".
    bad.host = "localhost:1";
    bad.port = 0;
    auto refused =
        HttpServer::listen(bad, [](const HttpRequest&) { return HandlerOutcome(HttpResponse{}); });
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with("listen tcp [localhost:1]:0: parse address: "))
        << refused.error().text();
}

TEST(ServerListen, ABusyPortFailsWithTheListenErrorText) {
    ServerConfig ephemeral;
    ephemeral.port = 0;
    auto first = HttpServer::listen(
        ephemeral, [](const HttpRequest&) { return HandlerOutcome(HttpResponse{}); });
    // The first server is never started: listen alone binds the port and holds it for as long as
    // the object lives.
    ASSERT_TRUE(first);
    std::uint16_t busy = (*first)->port();
    ServerConfig config;
    config.port = busy;
    auto second = HttpServer::listen(
        config, [](const HttpRequest&) { return HandlerOutcome(HttpResponse{}); });
    ASSERT_FALSE(second);
    // With no host set, nothing stands before the colon, so a busy port 5000 would read "listen
    // tcp :5000: bind: Address already in use".
    EXPECT_EQ(second.error().text(),
              "listen tcp :" + std::to_string(busy) + ": bind: Address already in use");
}

}  // namespace
}  // namespace qimo

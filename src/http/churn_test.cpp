// The front under churn: a tiny connection cap and many clients doing everything a client can do
// in random order. However the connections end (answered, timed out, shed, abandoned, reset),
// each is counted out exactly once: afterwards none is counted open, nothing is in flight, and
// the port still serves, also right after every connection has been busy at once.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/server.hpp"
#include "support/churn_clients.hpp"
#include "support/eventually.hpp"
#include "support/raw_http.hpp"

namespace qimo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testhttp::RawConnection;
using testhttp::requestText;
using testing::eventually;

constexpr std::size_t kCap = 4;

DeferredWork lateAnswer(std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    co_return HttpResponse{200, "text/plain", "late"};
}

std::unique_ptr<HttpServer> startServer(DescriptorBudget* descriptors = nullptr) {
    ServerConfig config;
    config.port = 0;
    config.ioThreads = 2;
    config.limits = FrontLimits{.header = 400ms, .idle = 300ms, .write = 1s};
    config.maxConnections = kCap;
    config.descriptors = descriptors;
    auto server = HttpServer::listen(config, [](const HttpRequest& request) -> HandlerOutcome {
        if (request.path == "/late") return lateAnswer(300ms);
        return HttpResponse{200, "text/plain", "now"};
    });
    if (!server) return nullptr;
    (*server)->start();
    return std::move(*server);
}

TEST(FrontChurn, EveryKindOfClientAtATinyCapLeavesTheCountsWhole) {
    DescriptorBudget descriptors(64);
    auto server = startServer(&descriptors);
    ASSERT_TRUE(server);

    churn::Tally tally;
    churn::run(server->port(), churn::Targets{"/now", "/late"}, 24, 20s, tally, 20261217);
    EXPECT_GT(tally.answers.load(), 100u) << "the port kept serving through the churn";

    // Every client has gone: so have all their connections, each counted out once (a second
    // count would wrap the figure round to a huge number).
    EXPECT_TRUE(eventually([&] {
        return server->frontStats().connections == 0 && server->requestsInFlight() == 0;
    })) << server->frontStats().connections
        << " open, " << server->requestsInFlight() << " in flight";
    EXPECT_EQ(descriptors.inUse(), 0u);
    EXPECT_FALSE(server->acceptPaused());

    // Every connection busy at once, and more clients behind them: all are answered, in rounds.
    std::vector<std::unique_ptr<RawConnection>> busy;
    for (std::size_t i = 0; i < kCap + 6; ++i) {
        busy.push_back(std::make_unique<RawConnection>(server->port()));
        busy.back()->send(requestText("GET", "/late", "Connection: close\r\n"));
    }
    EXPECT_TRUE(eventually([&] { return server->acceptPaused(); }));
    for (auto& connection : busy) {
        auto answer = connection->readResponse();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body, "late");
    }
    busy.clear();
    auto fresh = testhttp::request(server->port(), "GET", "/now");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->body, "now");
    EXPECT_TRUE(eventually([&] { return server->frontStats().connections == 0; }));
    EXPECT_EQ(descriptors.inUse(), 0u);
}

}  // namespace
}  // namespace qimo

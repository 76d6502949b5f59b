/*
 * Checks the front's series by the text a scrape gives. It goes from no source at all, through a
 * hand-set FrontStats whose values the test changes between scrapes, to a real server with a real
 * connection. The first two need no network, so a failure in the last alone points at the server's
 * figures or at how they are read.
 */
#include "http/front_metrics.hpp"

#include <chrono>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/eventually.hpp"

namespace qimo {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using ::testing::HasSubstr;

// The header limit is short so that a silent client is closed within the test, while idle and
// write are long enough to stay out of its way. Returns null when listening fails, so the caller
// has to check before use.
std::unique_ptr<HttpServer> frontMetricsServer(std::size_t maxConnections) {
    ServerConfig config;
    config.host = "127.0.0.1";
    config.port = 0;
    config.limits = FrontLimits{.header = 100ms, .idle = 5s, .write = 5s};
    config.maxConnections = maxConnections;
    auto server = HttpServer::listen(config, [](const HttpRequest&) -> HandlerOutcome {
        return HttpResponse{200, "text/plain", "ok"};
    });
    if (!server) return nullptr;
    (*server)->start();
    return std::move(*server);
}

// The added newline makes the value match to its end: without it "qimo_http_connections 1" would
// also be found in "qimo_http_connections 10".
bool scrapeShows(const MetricsRegistry& registry, const std::string& line) {
    return registry.exposition().find(line + "\n") != std::string::npos;
}

// The series have to exist before there is anything to count, labelled ones included, so that a
// scrape shows 0 and not a gap.
TEST(FrontMetrics, ZerosUntilAServerIsWatched) {
    MetricsRegistry registry;
    FrontMetrics front(registry);
    const std::string text = registry.exposition();
    for (const char* line : {
             "qimo_http_connections 0",
             "qimo_http_connections_max 0",
             "qimo_http_accept_paused 0",
             "qimo_http_connections_closed_total{reason=\"header_timeout\"} 0",
             "qimo_http_connections_closed_total{reason=\"idle_timeout\"} 0",
             "qimo_http_connections_closed_total{reason=\"write_timeout\"} 0",
             "qimo_http_connections_closed_total{reason=\"shed\"} 0",
         }) {
        EXPECT_THAT(text, HasSubstr(std::string(line) + "\n")) << line;
    }
}

// Each figure reaches its series; totals kept by the server are counted by what they grew.
TEST(FrontMetrics, EachScrapeShowsTheFiguresThenRead) {
    MetricsRegistry registry;
    FrontMetrics front(registry);
    FrontStats stats{.connections = 3, .maxConnections = 8};
    // Captured by reference: assigning to stats below changes what the next scrape reads, with no
    // second call to watch.
    front.watch([&stats] { return stats; });
    EXPECT_TRUE(scrapeShows(registry, "qimo_http_connections 3"));
    EXPECT_TRUE(scrapeShows(registry, "qimo_http_connections_max 8"));
    EXPECT_TRUE(scrapeShows(registry, "qimo_http_accept_paused 0"));

    // The four totals differ from one another, so two reasons swapped on the way to their series
    // would show.
    stats = FrontStats{.connections = 8,
                       .headerTimeouts = 4,
                       .idleTimeouts = 3,
                       .writeTimeouts = 2,
                       .shed = 1,
                       .maxConnections = 8,
                       .acceptPaused = true};
    const std::string text = registry.exposition();
    for (const char* line : {
             "qimo_http_connections 8",
             "qimo_http_accept_paused 1",
             "qimo_http_connections_closed_total{reason=\"header_timeout\"} 4",
             "qimo_http_connections_closed_total{reason=\"idle_timeout\"} 3",
             "qimo_http_connections_closed_total{reason=\"write_timeout\"} 2",
             "qimo_http_connections_closed_total{reason=\"shed\"} 1",
         }) {
        EXPECT_THAT(text, HasSubstr(std::string(line) + "\n")) << line;
    }
    // The gauge has to follow the flag back down, not stay at 1 once set.
    stats.acceptPaused = false;
    // Shed goes from 1 to 3 and the series must read 3; adding the new total to the old would show
    // 4.
    stats.shed = 3;
    EXPECT_TRUE(scrapeShows(registry, "qimo_http_accept_paused 0"));
    EXPECT_TRUE(scrapeShows(registry, "qimo_http_connections_closed_total{reason=\"shed\"} 3"));
}

// Each scrape reads the server: its cap, a connection while it is open, and the header timeout
// that closed it.
TEST(FrontMetrics, ScrapesReadTheServersFigures) {
    MetricsRegistry registry;
    FrontMetrics front(registry);
    auto server = frontMetricsServer(8);
    ASSERT_TRUE(server);
    front.watch(*server);
    EXPECT_TRUE(scrapeShows(registry, "qimo_http_connections_max 8"));

    // Never run: the connect below is synchronous and needs the context only to make the socket.
    boost::asio::io_context io;
    // Sends nothing, so the server's 100 ms header limit is what closes it.
    boost::asio::ip::tcp::socket silent(io);
    silent.connect({boost::asio::ip::make_address("127.0.0.1"), server->port()});
    // Waits on the server's own figure, so that the scrape after it is sure to find the total at
    // 1.
    EXPECT_TRUE(eventually([&] { return server->frontStats().headerTimeouts == 1; }));
    EXPECT_TRUE(
        scrapeShows(registry, "qimo_http_connections_closed_total{reason=\"header_timeout\"} 1"));
    // Counted once, however often it is scraped.
    EXPECT_TRUE(
        scrapeShows(registry, "qimo_http_connections_closed_total{reason=\"header_timeout\"} 1"));
    // Polled, as the test does not assume that the open count falls at the very moment the timeout
    // is counted.
    EXPECT_TRUE(eventually([&] { return scrapeShows(registry, "qimo_http_connections 0"); }));
    server->beginDrain();
    server->wait();
}

}  // namespace
}  // namespace qimo

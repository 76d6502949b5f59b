/*
 * Starts a real server on a loopback port the system picks, begins its drain with no request sent,
 * and reads the gauge back out of the registry's text before and after.
 */
#include "http/drain_metrics.hpp"

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/eventually.hpp"

namespace qimo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The leading newline ties the match to a sample line: in the # TYPE line a space stands before
// the name. Returns -1 for a missing gauge, so that absence is not mistaken for the 0 of a serving
// server.
double drainGauge(const MetricsRegistry& registry) {
    const std::string text = registry.exposition();
    const std::string name = "\nqimo_http_drain_seconds ";
    const std::size_t at = text.find(name);
    if (at == std::string::npos) return -1;
    return std::stod(text.substr(at + name.size()));
}

// Zero while serving; from the drain's start on, the time it has run, read at each scrape.
TEST(DrainMetrics, ShowHowLongTheDrainHasRun) {
    ServerConfig config;
    config.host = "127.0.0.1";
    config.port = 0;
    auto server = HttpServer::listen(config, [](const HttpRequest&) -> HandlerOutcome {
        return HttpResponse{200, "text/plain", "ok"};
    });
    ASSERT_TRUE(server.has_value()) << server.error().text();
    MetricsRegistry registry;
    exposeDrainMetrics(registry, **server);
    (*server)->start();
    EXPECT_THAT(registry.exposition(), HasSubstr("# TYPE qimo_http_drain_seconds gauge\n"));
    EXPECT_EQ(drainGauge(registry), 0);

    (*server)->beginDrain();
    // Without this wait the first reading could still be 0.
    ASSERT_TRUE(testing::eventually([&] { return (*server)->drainElapsed() > 0s; }));
    const double first = drainGauge(registry);
    EXPECT_GT(first, 0);
    // A value fixed once when the drain began would never pass this.
    ASSERT_TRUE(testing::eventually([&] { return drainGauge(registry) > first; }));
    (*server)->wait();
}

}  // namespace
}  // namespace qimo

/*
 * Tests the registry through its public interface, mostly by looking for whole lines in the
 * exposition text. Each test builds its own registry, so names such as t_level can be used again
 * without clashing. The tests cover the text format, samples, family order, repeated label sets,
 * hooks, and scrapes that run while other threads count.
 */
#include "base/metrics.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qimo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(MetricsRegistry, FamiliesShowTheirHelpTypeAndSeries) {
    MetricsRegistry registry;
    registry.counterFamily("t_events_total", "Events by kind.").add({{"kind", "a"}}).increment(2);
    registry.gaugeFamily("t_level", "A level.").add().set(7);
    // 0.5 lies above the bound 0.1 and below 1, so the first bucket stays at 0 and the second
    // counts 1.
    registry.histogramFamily("t_seconds", "Times.").add({{"kind", "a"}}, {0.1, 1}).observe(0.5);
    const std::string text = registry.exposition();
    for (const char* line : {
             "# HELP t_events_total Events by kind.",
             "# TYPE t_events_total counter",
             "t_events_total{kind=\"a\"} 2",
             "# TYPE t_level gauge",
             "t_level 7",
             "# TYPE t_seconds histogram",
             "t_seconds_bucket{kind=\"a\",le=\"0.1\"} 0",
             "t_seconds_bucket{kind=\"a\",le=\"1\"} 1",
             "t_seconds_count{kind=\"a\"} 1",
         }) {
        // The added newline ties the match to the end of a line; without it "t_level 7" would also
        // match "t_level 70".
        EXPECT_THAT(text, HasSubstr(std::string(line) + "\n")) << line;
    }
}

// A sample holds what the exposition says, as values: hooks run first, histograms carry their
// cumulative buckets with +Inf last.
TEST(MetricsRegistry, SampleReadsTheSameValuesAsAScrape) {
    MetricsRegistry registry;
    registry.counterFamily("t_events_total", "Events.").add({{"kind", "a"}}).increment(2);
    const Gauge level = registry.gaugeFamily("t_level", "A level.").add();
    int source = 5;
    // The handle is captured by copy and still reaches the same series; source is captured by
    // reference, so a later change shows in the next sample.
    registry.beforeScrape([&source, level] { level.set(source); });
    const Histogram times = registry.histogramFamily("t_seconds", "Times.").add({}, {0.1, 1});
    // One value for each bucket: 0.05 is within 0.1, 0.5 is within 1, and 3 falls only under +Inf.
    // The cumulative counts below are therefore 1, 2 and 3.
    times.observe(0.05);
    times.observe(0.5);
    times.observe(3);

    const std::vector<MetricSample> samples = registry.sample();
    // One series per family, so the fixed indexes below follow the family order: counter, gauge,
    // histogram. The assertion stops the test before an index could run past the end.
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_EQ(samples[0].family, "t_events_total");
    EXPECT_EQ(samples[0].labels, (MetricLabels{{"kind", "a"}}));
    EXPECT_EQ(samples[0].value, 2);
    EXPECT_EQ(samples[1].family, "t_level");
    EXPECT_EQ(samples[1].value, 5);
    EXPECT_TRUE(samples[1].buckets.empty());
    EXPECT_EQ(samples[2].family, "t_seconds");
    EXPECT_EQ(samples[2].value, 3);
    ASSERT_EQ(samples[2].buckets.size(), 3u);
    EXPECT_EQ(samples[2].buckets[0], (std::pair<double, std::uint64_t>{0.1, 1}));
    EXPECT_EQ(samples[2].buckets[1], (std::pair<double, std::uint64_t>{1, 2}));
    EXPECT_TRUE(std::isinf(samples[2].buckets[2].first));
    EXPECT_EQ(samples[2].buckets[2].second, 3u);
    source = 9;
    // The hook runs again for this second sample and copies the new 9 into the gauge.
    EXPECT_EQ(registry.sample()[1].value, 9);
}

// Counters first, then gauges, then histograms; within a type in the order declared.
TEST(MetricsRegistry, FamiliesAppearByTypeThenDeclarationOrder) {
    MetricsRegistry registry;
    // Declared with the types mixed and the names out of alphabetical order, so neither plain
    // declaration order nor sorting by name would pass.
    registry.histogramFamily("t_h", "h").add({}, {1});
    registry.gaugeFamily("t_g2", "g").add();
    registry.counterFamily("t_c2", "c").add();
    registry.gaugeFamily("t_g1", "g").add();
    registry.counterFamily("t_c1", "c").add();
    const std::string text = registry.exposition();
    std::vector<std::size_t> at;
    for (const char* name : {"t_c2 ", "t_c1 ", "t_g2 ", "t_g1 ", "t_h "}) {
        at.push_back(text.find(std::string("# TYPE ") + name));
        // npos is the largest position, so a missing last name would still look sorted; each name
        // must be found before the order is judged.
        ASSERT_NE(at.back(), std::string::npos) << name;
    }
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << text;
}

// Each add call makes a separate handle, yet both increments land in one series, which a third
// handle and the text then show as 2.
TEST(MetricsRegistry, SameLabelsGiveTheSameSeries) {
    MetricsRegistry registry;
    const CounterFamily family = registry.counterFamily("t_total", "t");
    family.add({{"k", "v"}}).increment();
    family.add({{"k", "v"}}).increment();
    EXPECT_EQ(family.add({{"k", "v"}}).value(), 2);
    EXPECT_THAT(registry.exposition(), HasSubstr("t_total{k=\"v\"} 2\n"));
}

// A total kept elsewhere reaches its counter at each scrape, by what it grew.
TEST(MetricsRegistry, HooksSetWhatEachScrapeReads) {
    MetricsRegistry registry;
    const Gauge level = registry.gaugeFamily("t_level", "t").add();
    const Counter mirrored = registry.counterFamily("t_total", "t").add();
    double source = 9;
    std::uint64_t total = 4;
    registry.beforeScrape([&] {
        level.set(source);
        mirrored.catchUpWith(total);
    });
    EXPECT_THAT(registry.exposition(), HasSubstr("t_level 9\n"));
    source = 3;
    // The first scrape left the counter at 4, so the next one adds the 6 it lacks.
    total = 10;
    std::string text = registry.exposition();
    EXPECT_THAT(text, HasSubstr("t_level 3\n"));
    EXPECT_THAT(text, HasSubstr("t_total 10\n"));
    // A total that went back (it never should) leaves the counter where it was.
    total = 2;
    text = registry.exposition();
    EXPECT_THAT(text, HasSubstr("t_total 10\n"));
    EXPECT_THAT(text, Not(HasSubstr("t_total 2\n")));
}

// Counting goes on from other threads while scrapes run, and the hooks of two scrapes never
// overlap.
TEST(MetricsRegistry, ScrapesTakeTurnsWhileThreadsCount) {
    MetricsRegistry registry;
    const Counter events = registry.counterFamily("t_events_total", "t").add();
    const Gauge level = registry.gaugeFamily("t_level", "t").add();
    std::atomic<int> inHook{0};
    std::atomic<bool> overlapped{false};
    registry.beforeScrape([&] {
        // fetch_add returns the count before the addition, so anything but 0 means another
        // scrape's hook is still inside.
        if (inHook.fetch_add(1) != 0) overlapped = true;
        // Reading and then setting is deliberately two steps: if two hooks interleaved, one
        // addition could be lost and the final level would fall short.
        level.set(level.value() + 1);
        inHook.fetch_sub(1);
    });
    constexpr int kPerThread = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i) events.increment();
        });
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) (void)registry.exposition();
        });
    }
    // The threads use this function's locals by reference, so they must all end before the results
    // are read.
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(overlapped);
    // Two scraping threads with 50 scrapes each give 100. This comes before the last exposition,
    // which runs the hook once more.
    EXPECT_EQ(level.value(), 100);
    // Two counting threads with 2000 increments each give 4000, so no increment was lost to a
    // scrape.
    EXPECT_THAT(registry.exposition(), HasSubstr("t_events_total 4000\n"));
}

}  // namespace
}  // namespace qimo

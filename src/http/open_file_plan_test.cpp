/*
 * Checks the split of an open-file limit with plain numbers, without touching the process's real
 * limit. Each case calls planOpenFiles and compares the cap and the shared budget with values
 * worked out from the 128 descriptors kept for the process. A requested cap of 0 selects the
 * derived one, and a resolver share of 0 leaves the budget whole.
 */
#include "http/open_file_plan.hpp"

#include <gtest/gtest.h>

namespace qimo {
namespace {

TEST(OpenFilePlan, DerivedCapTakesHalfTheDescriptorsAfterTheProcessOwn) {
    struct Case {
        std::uint64_t limit;
        std::size_t connections;
    };
    // (limit - 128) / 2: 8,000 connections at once fit under a limit of 20,000.
    for (Case c : {Case{256, 64}, Case{512, 192}, Case{1024, 448}, Case{20000, 9936},
                   Case{524288, 262080}}) {
        Result<OpenFilePlan> plan = planOpenFiles(c.limit, 0, 0);
        ASSERT_TRUE(plan) << c.limit << ": " << plan.error().text();
        EXPECT_EQ(plan->maxConnections, c.connections) << c.limit;
        EXPECT_EQ(plan->descriptors, c.limit - kProcessDescriptors) << c.limit;
        // Upstream work keeps at least as many descriptors as the cap takes: at 256 that is 128 -
        // 64 = 64 against 64.
        EXPECT_GE(plan->descriptors - plan->maxConnections, plan->maxConnections) << c.limit;
    }
}

TEST(OpenFilePlan, AGivenCapMustLeaveAtLeastOneUpstreamDescriptorEach) {
    // The exact boundary: 1128 - 128 leaves 1000, and 500 connections need 2 * 500.
    Result<OpenFilePlan> fits = planOpenFiles(1128, 500, 0);
    ASSERT_TRUE(fits) << fits.error().text();
    EXPECT_EQ(fits->maxConnections, 500u);
    EXPECT_EQ(fits->descriptors, 1000u);

    // One more needs 1002 of the 1000.
    Result<OpenFilePlan> tooMany = planOpenFiles(1128, 501, 0);
    ASSERT_FALSE(tooMany);
    EXPECT_NE(tooMany.error().text().find("QIMO_MAX_CONNECTIONS"), std::string::npos)
        << tooMany.error().text();
    EXPECT_NE(tooMany.error().text().find("1128"), std::string::npos) << tooMany.error().text();
}

// The resolver's sockets come off the budget, never more than half of it, and leave the cap as
// it was.
TEST(OpenFilePlan, TheResolversShareIsSetAsideFromTheBudget) {
    struct Case {
        std::uint64_t limit;
        std::uint64_t share;
        std::uint64_t setAside;
    };
    // At 130 only 2 are usable, so the share of 26 is cut to 1.
    for (Case c : {Case{1024, 26, 26}, Case{130, 26, 1}, Case{20000, 0, 0}}) {
        Result<OpenFilePlan> plan = planOpenFiles(c.limit, 0, c.share);
        ASSERT_TRUE(plan) << c.limit << ": " << plan.error().text();
        const std::uint64_t usable = c.limit - kProcessDescriptors;
        EXPECT_EQ(plan->descriptors, usable - c.setAside) << c.limit;
        EXPECT_EQ(plan->maxConnections, usable / 2) << c.limit;
    }
}

TEST(OpenFilePlan, ALimitTooLowToServeStopsTheStart) {
    EXPECT_FALSE(planOpenFiles(100, 0, 0));
    // One usable descriptor halves to a cap of 0, which is refused; 130 gives a cap of 1.
    EXPECT_FALSE(planOpenFiles(129, 0, 0));
    EXPECT_TRUE(planOpenFiles(130, 0, 0));
}

}  // namespace
}  // namespace qimo

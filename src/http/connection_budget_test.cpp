/*
 * Pins how a descriptor limit is split between client connections and upstream work, with a second
 * argument of 0 for a derived cap and any other value for a given one. Errors are checked by the
 * text they must contain.
 */
#include "http/connection_budget.hpp"

#include <gtest/gtest.h>

namespace qimo {
namespace {

TEST(ConnectionBudget, DerivedCapTakesHalfTheDescriptorsAfterTheProcessOwn) {
    struct Case {
        std::uint64_t limit;
        std::size_t connections;
    };
    // (limit - 128) / 2: 8,000 connections at once fit under a limit of 20,000.
    for (Case c : {Case{256, 64}, Case{512, 192}, Case{1024, 448}, Case{20000, 9936},
                   Case{524288, 262080}}) {
        Result<ConnectionBudget> budget = planConnections(c.limit, 0);
        ASSERT_TRUE(budget) << c.limit << ": " << budget.error().text();
        EXPECT_EQ(budget->maxConnections, c.connections) << c.limit;
        EXPECT_EQ(budget->descriptors, c.limit - kProcessDescriptors) << c.limit;
        // What remains after the connections must be at least as many again: for a limit of 256,
        // 128 are left and 64 go to connections, leaving 64.
        EXPECT_GE(budget->descriptors - budget->maxConnections, budget->maxConnections) << c.limit;
    }
}

TEST(ConnectionBudget, AGivenCapMustLeaveAtLeastOneUpstreamDescriptorEach) {
    Result<ConnectionBudget> fits = planConnections(1128, 500);
    ASSERT_TRUE(fits) << fits.error().text();
    EXPECT_EQ(fits->maxConnections, 500u);
    EXPECT_EQ(fits->descriptors, 1000u);

    // One more than fits: 1000 - 501 leaves 499, fewer than one each.
    Result<ConnectionBudget> tooMany = planConnections(1128, 501);
    ASSERT_FALSE(tooMany);
    EXPECT_NE(tooMany.error().text().find("QIMO_MAX_CONNECTIONS"), std::string::npos)
        << tooMany.error().text();
    EXPECT_NE(tooMany.error().text().find("1128"), std::string::npos) << tooMany.error().text();
}

TEST(ConnectionBudget, ALimitTooLowToServeStopsTheStart) {
    EXPECT_FALSE(planConnections(100, 0));
    // 129 leaves a single descriptor, and half of it rounds down to no connection; 130 leaves two,
    // enough for one.
    EXPECT_FALSE(planConnections(129, 0));
    EXPECT_TRUE(planConnections(130, 0));
}

}  // namespace
}  // namespace qimo

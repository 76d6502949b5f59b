/*
 * Checks the arithmetic from an open-file limit to a connection cap, with limits passed in as
 * plain numbers. A requested cap of 0 asks for a derived one; any other value is tested against
 * what the limit leaves.
 */
#include "service/connection_budget.hpp"

#include <gtest/gtest.h>

namespace qimo {
namespace {

TEST(ConnectionBudget, DerivedCapLeavesEachConnectionItsUpstreamDescriptors) {
    struct Case {
        std::uint64_t limit;
        std::size_t connections;
    };
    // (limit - 128) / 8
    for (Case c : {Case{256, 16}, Case{1024, 112}, Case{20000, 2484}, Case{524288, 65520}}) {
        Result<ConnectionBudget> budget = planConnections(c.limit, 0);
        ASSERT_TRUE(budget) << c.limit << ": " << budget.error().text();
        EXPECT_EQ(budget->maxConnections, c.connections) << c.limit;
        // For 256: 256 - 128 - 16 leaves 112, exactly seven for each of 16 connections.
        EXPECT_EQ(budget->upstreamReserve, c.limit - kProcessDescriptors - c.connections)
            << c.limit;
        EXPECT_GE(budget->upstreamReserve,
                  budget->maxConnections * kUpstreamDescriptorsPerConnection)
            << c.limit;
    }
}

TEST(ConnectionBudget, AGivenCapMustLeaveAtLeastOneUpstreamDescriptorEach) {
    // 1128 - 128 leaves 1000, so 500 connections keep one spare descriptor each, while 501 would
    // leave only 499.
    Result<ConnectionBudget> fits = planConnections(1128, 500);
    ASSERT_TRUE(fits) << fits.error().text();
    EXPECT_EQ(fits->maxConnections, 500u);
    EXPECT_EQ(fits->upstreamReserve, 500u);

    Result<ConnectionBudget> tooMany = planConnections(1128, 501);
    ASSERT_FALSE(tooMany);
    EXPECT_NE(tooMany.error().text().find("QIMO_MAX_CONNECTIONS"), std::string::npos)
        << tooMany.error().text();
    EXPECT_NE(tooMany.error().text().find("1128"), std::string::npos) << tooMany.error().text();
}

TEST(ConnectionBudget, ALimitTooLowToServeStopsTheStart) {
    EXPECT_FALSE(planConnections(100, 0));
    // 135 leaves 7, one short of the eight a single connection takes; 136 is the smallest limit
    // that works.
    EXPECT_FALSE(planConnections(135, 0));
    EXPECT_TRUE(planConnections(136, 0));
}

}  // namespace
}  // namespace qimo

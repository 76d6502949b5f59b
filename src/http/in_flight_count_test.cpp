#include "http/in_flight_count.hpp"

#include <gtest/gtest.h>

namespace qimo {
namespace {

// A drain that begins between the two steps of the last request's finish: whichever of the two
// looks second must see the other, so exactly the drain's end is not missed. Before the order was
// fixed, the finish read the flag first, the drain then saw one request in flight, and the
// decrement to zero told nobody: the drain waited out its whole grace.
TEST(InFlightCount, ADrainBeginningAsTheLastRequestFinishesEndsAtOnce) {
    InFlightCount count;
    count.started();
    bool drainEndsAtBegin = false;
    const bool finishEndsDrain = count.finished([&] { drainEndsAtBegin = count.beginDrain(); });
    EXPECT_TRUE(drainEndsAtBegin || finishEndsDrain);
    EXPECT_EQ(count.inFlight(), 0u);
    EXPECT_EQ(count.completedInDrain(), 1u);
}

TEST(InFlightCount, OnlyTheLastRequestOfABegunDrainEndsIt) {
    InFlightCount count;
    count.started();
    count.started();
    EXPECT_FALSE(count.finished()) << "no drain has begun";
    count.started();
    EXPECT_FALSE(count.beginDrain()) << "two requests still in flight";
    EXPECT_FALSE(count.finished());
    EXPECT_TRUE(count.finished());
    EXPECT_EQ(count.completedInDrain(), 2u);
}

TEST(InFlightCount, ADrainWithNothingInFlightEndsAtOnce) {
    InFlightCount count;
    count.started();
    EXPECT_FALSE(count.finished());
    EXPECT_TRUE(count.beginDrain());
    EXPECT_TRUE(count.draining());
}

}  // namespace
}  // namespace qimo

/*
 * Replays scripted accept results through one AcceptBackoff and checks the delay and log flag that
 * each failure returns. The backoff lives for a whole script, so what an event expects depends on
 * the events before it.
 */
#include "http/accept_backoff.hpp"

#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

namespace qimo {
namespace {

using std::chrono::milliseconds;

struct Event {
    int code;  // 0: an accept that succeeded
    milliseconds delay;
    bool log;
};

void play(const std::vector<Event>& events) {
    AcceptBackoff backoff;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Event& e = events[i];
        // A success returns no step, so the delay and log of such an event are not compared.
        if (e.code == 0) {
            backoff.succeeded();
            continue;
        }
        AcceptBackoff::Step step = backoff.failed(e.code);
        EXPECT_EQ(step.delay, e.delay) << "event " << i;
        EXPECT_EQ(step.log, e.log) << "event " << i;
    }
}

TEST(AcceptBackoff, ARepeatedFailureWaitsLongerEachTimeUpToOneSecondAndLogsOnlyNewWaits) {
    std::vector<Event> events = {{EMFILE, milliseconds(0), false}};
    milliseconds expected(5);
    // Eight doublings leave expected at 1280, past the cap, so the capped waits are written out
    // below.
    for (int i = 0; i < 8; ++i) {  // 5, 10, ..., 640
        events.push_back({EMFILE, expected, true});
        expected *= 2;
    }
    // Going from 640 to 1000 is still a change and logs; the two repeats after it are not.
    events.push_back({EMFILE, milliseconds(1000), true});
    events.push_back({EMFILE, milliseconds(1000), false});
    events.push_back({EMFILE, milliseconds(1000), false});
    play(events);
}

TEST(AcceptBackoff, AOneOffFailureOrADifferentOneOrASuccessStartsOver) {
    play({
        {ECONNABORTED, milliseconds(0), false},
        {0, milliseconds(0), false},
        {ECONNABORTED, milliseconds(0), false},  // not a repeat: an accept succeeded between
        {ENOMEM, milliseconds(0), false},
        {ENOMEM, milliseconds(5), true},
        {ENOMEM, milliseconds(10), true},
        {ENFILE, milliseconds(0), false},  // another failure: retried at once
        {ENFILE, milliseconds(5), true},
        {0, milliseconds(0), false},
        {ENFILE, milliseconds(0), false},
        {ENFILE, milliseconds(5), true},
    });
}

}  // namespace
}  // namespace qimo

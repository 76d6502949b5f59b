#include "http/slot_policy.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qimo {
namespace {

using namespace std::chrono_literals;
using Clock = SlotPolicy::Clock;
using Kind = SlotPolicy::Step::Kind;
using Step = SlotPolicy::Step;

SlotPolicy::Config config(std::size_t max, std::size_t workers,
                          DescriptorBudget* descriptors = nullptr) {
    return SlotPolicy::Config{max, 250ms, descriptors, workers};
}

void fill(SlotPolicy& policy, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) policy.opened();
}

// A connection without a socket: it may be closed to free a slot or not, and counts itself out when
// it is.
struct FakeConnection final : SlotHolder {
    FakeConnection(SlotPolicy& policy, WorkerSlots& slots) : policy(policy), slots(slots) {
        policy.opened();
    }
    FakeConnection(const FakeConnection&) = delete;
    FakeConnection& operator=(const FakeConnection&) = delete;
    ~FakeConnection() = default;

    bool mayFreeSlot() override { return !closed && closable; }
    void closeToFreeSlot() override {
        if (closed) return;
        closed = true;
        slots.place(*this, SlotKind::none, {});
        policy.closed();
    }

    SlotPolicy& policy;
    WorkerSlots& slots;
    bool closable = true;
    bool closed = false;
};

// The policy with a few threads' slot lists, the accepting thread's steps carried out at once: a
// thread asked answers on the spot.
struct Front {
    Front(std::size_t max, std::size_t workers) : policy(config(max, workers)) {
        for (std::size_t i = 0; i < workers; ++i)
            workerSlots.push_back(std::make_unique<WorkerSlots>(policy, i));
    }

    // Carries out the asks a step leads to; returns the first step that is not an ask.
    Step follow(Step step, Clock::time_point now) {
        while (step.kind == Kind::ask) {
            asked.push_back(step.worker);
            const SlotAnswer answer = workerSlots.at(step.worker)->freeSlot(now);
            step = policy.answered(step.worker, answer, now);
        }
        return step;
    }

    FakeConnection& connect(std::size_t worker, SlotKind kind, Clock::time_point since,
                            bool closable = true) {
        connections.push_back(std::make_unique<FakeConnection>(policy, *workerSlots.at(worker)));
        FakeConnection& connection = *connections.back();
        connection.closable = closable;
        workerSlots.at(worker)->place(connection, kind, since);
        return connection;
    }

    SlotPolicy policy;
    std::vector<std::unique_ptr<WorkerSlots>> workerSlots;
    std::vector<std::unique_ptr<FakeConnection>> connections;
    std::vector<std::size_t> asked;
};

// The head's grace is a quarter of its time limit, and never more than kMaxHeadGrace.
TEST(SlotPolicy, TheHeadGraceIsAQuarterOfTheHeadLimitAtMostTheMaximum) {
    for (auto [limit, grace] : {std::pair<Clock::duration, Clock::duration>{30s, kMaxHeadGrace},
                                {1s, 250ms},
                                {400ms, 100ms},
                                {8ms, 2ms}}) {
        EXPECT_EQ(headGrace(limit), grace) << limit.count();
    }
}

// Which thread is asked for a slot, from what each publishes.
TEST(SlotPolicy, ASlotComesFromServedConnectionsFirstThenHeadsPastTheGrace) {
    const auto now = Clock::now();
    struct Worker {
        std::optional<Clock::time_point> served;
        std::optional<Clock::time_point> head;
    };
    struct Case {
        const char* name;
        Worker a, b;
        std::optional<std::size_t> holder;
    };
    const Case cases[] = {
        {"nothing anywhere", {}, {}, std::nullopt},
        {"the oldest served connection", {now - 1s, {}}, {now - 5s, {}}, 1},
        {"served before an older head", {{}, now - 60s}, {now - 10ms, {}}, 1},
        {"a head past the grace", {{}, now - 300ms}, {}, 0},
        {"the head that began first", {{}, now - 2s}, {{}, now - 3s}, 1},
        {"no head within the grace", {{}, now - 200ms}, {{}, now}, std::nullopt},
        {"exactly at the grace", {{}, now - 250ms}, {}, 0},
    };
    for (const Case& c : cases) {
        SlotPolicy policy(config(2, 2));
        fill(policy, 2);
        policy.publish(0, c.a.served, c.a.head);
        policy.publish(1, c.b.served, c.b.head);
        EXPECT_EQ(policy.paused(now), !c.holder.has_value()) << c.name;
        ASSERT_EQ(policy.atCap(), (Step{Kind::watch})) << c.name;
        const Step step = policy.clientArrived(now);
        if (c.holder) {
            EXPECT_EQ(step, (Step{Kind::ask, *c.holder})) << c.name;
            EXPECT_EQ(policy.state(), SlotPolicy::State::asking) << c.name;
        } else {
            EXPECT_EQ(step, (Step{Kind::recheckLater})) << c.name;
            EXPECT_EQ(policy.state(), SlotPolicy::State::paused) << c.name;
        }
        EXPECT_TRUE(policy.clientWaiting()) << c.name;
    }
}

TEST(SlotPolicy, BelowTheCapNothingIsClosedAndNothingPauses) {
    const auto now = Clock::now();
    SlotPolicy policy(config(3, 1));
    policy.publish(0, now - 10s, now - 10s);
    fill(policy, 2);
    EXPECT_FALSE(policy.full());
    EXPECT_FALSE(policy.paused(now));
    EXPECT_EQ(policy.atCap(), (Step{Kind::watch})) << "the accepting side decides when it is full";
    EXPECT_EQ(policy.clientArrived(now), (Step{Kind::accept})) << "a slot is there: accept";
    EXPECT_FALSE(policy.clientWaiting());
    policy.opened();
    EXPECT_TRUE(policy.full());
    EXPECT_EQ(policy.atCap(), (Step{Kind::watch}));
    EXPECT_EQ(policy.clientArrived(now), (Step{Kind::ask, 0}));
    policy.closed();
    EXPECT_FALSE(policy.full());
    EXPECT_EQ(policy.open(), 2u);
}

// Connections count in the process's descriptors; when upstream work has taken the rest,
// accepting waits, and closing a connection would only feed that work, so none is closed.
TEST(SlotPolicy, ConnectionsShareTheDescriptorBudget) {
    const auto now = Clock::now();
    DescriptorBudget descriptors(10);
    SlotPolicy policy(config(4, 1, &descriptors));
    fill(policy, 2);
    EXPECT_EQ(descriptors.inUse(), 2u);
    ASSERT_TRUE(descriptors.tryTake(8));  // upstream work holds the rest
    EXPECT_TRUE(policy.full()) << "below the cap, but no descriptor is free";
    policy.publish(0, now - 10s, std::nullopt);
    EXPECT_TRUE(policy.paused(now));
    ASSERT_EQ(policy.atCap(), (Step{Kind::watch}));
    EXPECT_EQ(policy.clientArrived(now), (Step{Kind::recheckLater}));
    EXPECT_FALSE(policy.slotNeeded());
    descriptors.give(8);
    EXPECT_FALSE(policy.full());
    EXPECT_EQ(policy.recheck(now), (Step{Kind::accept}));
    policy.closed();
    policy.closed();
    EXPECT_EQ(descriptors.inUse(), 0u);
}

TEST(SlotPolicy, TheRecheckIntervalFollowsTheGraceWithinBounds) {
    for (auto [grace, interval] :
         {std::pair{250ms, 62500us}, std::pair{1ms, 10000us}, std::pair{10000ms, 100000us}}) {
        SlotPolicy policy(SlotPolicy::Config{1, grace, nullptr, 1});
        EXPECT_EQ(policy.recheckInterval(), interval) << grace.count();
    }
}

// At a cap of two: A's connection may never be closed (a head read whole, its body never comes;
// or bytes waiting unread), B's is a head that never ends, closable once past the grace; then C
// waits. Whoever came first, and on whichever threads they are, C is let in once B's head is past
// the grace, and A is never closed. While nothing can be closed the port says it is paused.
TEST(SlotPolicy, AClientWaitingBehindOneThatMayNotGoGetsTheSlotOfAnother) {
    struct Case {
        const char* name;
        bool aFirst;
        std::size_t aWorker, bWorker, workers;
    };
    const Case cases[] = {
        {"A first, two threads", true, 0, 1, 2},   {"B first, two threads", false, 0, 1, 2},
        {"A first, B before A", true, 1, 0, 2},    {"B first, B before A", false, 1, 0, 2},
        {"A first, one thread", true, 0, 0, 1},    {"B first, one thread", false, 0, 0, 1},
        {"A first, three threads", true, 2, 0, 3}, {"B first, three threads", false, 2, 0, 3},
    };
    for (const Case& c : cases) {
        Front front(2, c.workers);
        const auto start = Clock::now();
        const auto aSince = c.aFirst ? start : start + 5ms;
        const auto bSince = c.aFirst ? start + 5ms : start;
        FakeConnection& a = front.connect(c.aWorker, SlotKind::head, aSince, false);
        FakeConnection& b = front.connect(c.bWorker, SlotKind::head, bSince);
        ASSERT_TRUE(front.policy.full()) << c.name;
        ASSERT_EQ(front.policy.atCap(), (Step{Kind::watch})) << c.name;

        // C arrives within B's grace: nothing can go yet.
        auto now = start + 10ms;
        Step step = front.follow(front.policy.clientArrived(now), now);
        EXPECT_EQ(step, (Step{Kind::recheckLater})) << c.name;
        EXPECT_TRUE(front.policy.paused(now)) << c.name;
        EXPECT_FALSE(b.closed) << c.name;

        // Looked at again past the grace: whoever is asked first, B goes and C is let in.
        now = bSince + 260ms;
        while (step.kind == Kind::recheckLater) {
            step = front.follow(front.policy.recheck(now), now);
            now += front.policy.recheckInterval();
            ASSERT_LT(now, start + 1s) << c.name << ": C still waits";
        }
        EXPECT_EQ(step, (Step{Kind::accept})) << c.name;
        EXPECT_TRUE(b.closed) << c.name;
        EXPECT_FALSE(a.closed) << c.name;
        EXPECT_FALSE(front.policy.clientWaiting()) << c.name;
        EXPECT_EQ(front.policy.open(), 1u) << c.name;
        EXPECT_LE(front.asked.size(), 2u) << c.name << ": one thread passed over at most";
    }
}

// A thread that found nothing to close is passed over until what it holds changes; with every
// thread passed over the port is paused, and new facts end the pause.
TEST(SlotPolicy, AThreadThatClosedNothingIsPassedOverUntilItHoldsSomethingNew) {
    Front front(2, 2);
    const auto start = Clock::now();
    // Served connections with bytes waiting unread: published, never closable.
    FakeConnection& a = front.connect(0, SlotKind::served, start, false);
    FakeConnection& b = front.connect(1, SlotKind::served, start + 1ms, false);
    const auto now = start + 1s;
    EXPECT_FALSE(front.policy.paused(now)) << "both publish a served connection";
    ASSERT_EQ(front.policy.atCap(), (Step{Kind::watch}));
    Step step = front.follow(front.policy.clientArrived(now), now);
    EXPECT_EQ(step, (Step{Kind::recheckLater}));
    EXPECT_EQ(front.asked, (std::vector<std::size_t>{0, 1})) << "each asked once, oldest first";
    EXPECT_TRUE(front.policy.paused(now)) << "a client waits and nothing can be closed";
    EXPECT_EQ(front.policy.seek(now), (Step{})) << "the look again is already due";

    // A connection joins thread 1: it is asked again at once, and closes the new one.
    front.asked.clear();
    FakeConnection& c = front.connect(1, SlotKind::served, start + 2s);
    front.policy.closed();  // c stands for a connection that was open already
    EXPECT_FALSE(front.policy.paused(now));
    step = front.follow(front.policy.seek(now), now);
    EXPECT_EQ(step, (Step{Kind::accept}));
    EXPECT_EQ(front.asked, (std::vector<std::size_t>{1}));
    EXPECT_TRUE(c.closed);
    EXPECT_FALSE(a.closed);
    EXPECT_FALSE(b.closed);

    // A's bytes are read meanwhile, which nobody is told of: thread 0 stays passed over until
    // the next look again asks every thread anew.
    front.policy.opened();
    ASSERT_EQ(front.policy.atCap(), (Step{Kind::watch}));
    front.asked.clear();
    a.closable = true;
    step = front.follow(front.policy.clientArrived(now), now);
    EXPECT_EQ(step, (Step{Kind::recheckLater}));
    EXPECT_EQ(front.asked, (std::vector<std::size_t>{1}));
    step = front.follow(front.policy.recheck(now), now);
    EXPECT_EQ(step, (Step{Kind::accept}));
    EXPECT_EQ(front.asked, (std::vector<std::size_t>{1, 0}));
    EXPECT_TRUE(a.closed);
    EXPECT_FALSE(b.closed);
}

// Where a request for a slot runs, a slot must still be needed: the client may have been let in
// (a connection closed meanwhile), or upstream work taken the descriptor a close would free.
TEST(SlotPolicy, ARequestForASlotClosesNothingOnceNoSlotIsNeeded) {
    struct Case {
        const char* name;
        bool closeOneMeanwhile;
        bool upstreamTakesTheRest;
        Kind next;
    };
    const Case cases[] = {
        {"still needed", false, false, Kind::accept},
        {"a connection closed meanwhile", true, false, Kind::accept},
        {"upstream work took the descriptors", false, true, Kind::recheckLater},
    };
    for (const Case& c : cases) {
        DescriptorBudget descriptors(6);
        SlotPolicy policy(config(2, 1, &descriptors));
        WorkerSlots slots(policy, 0);
        FakeConnection idle(policy, slots);
        FakeConnection other(policy, slots);
        const auto now = Clock::now();
        slots.place(idle, SlotKind::served, now - 1s);
        ASSERT_EQ(policy.atCap(), (Step{Kind::watch})) << c.name;
        ASSERT_EQ(policy.clientArrived(now), (Step{Kind::ask, 0})) << c.name;
        if (c.closeOneMeanwhile) other.closeToFreeSlot();
        if (c.upstreamTakesTheRest) {
            ASSERT_TRUE(descriptors.tryTake(descriptors.available())) << c.name;
        }
        const SlotAnswer answer = slots.freeSlot(now);
        const bool needed = !c.closeOneMeanwhile && !c.upstreamTakesTheRest;
        EXPECT_EQ(answer.outcome,
                  needed ? SlotAnswer::Outcome::closed : SlotAnswer::Outcome::notNeeded)
            << c.name;
        EXPECT_EQ(idle.closed, needed) << c.name;
        EXPECT_EQ(policy.answered(0, answer, now).kind, c.next) << c.name;
    }
}

// Served connections go before heads, oldest first; a head within the grace never goes, and one
// that may not be closed is stepped over.
TEST(SlotPolicy, AThreadClosesTheFirstConnectionThatMayGo) {
    const auto now = Clock::now();
    Front front(6, 1);
    FakeConnection& youngHead = front.connect(0, SlotKind::head, now - 100ms);
    FakeConnection& oldHead = front.connect(0, SlotKind::head, now - 2s);
    FakeConnection& busy = front.connect(0, SlotKind::none, now - 5s);
    FakeConnection& unread = front.connect(0, SlotKind::served, now - 3s, false);
    FakeConnection& idle = front.connect(0, SlotKind::served, now - 1s);
    FakeConnection& lockedHead = front.connect(0, SlotKind::head, now - 3s, false);
    // Each further request for a slot closes the next in order.
    std::vector<FakeConnection*> order;
    for (std::size_t i = 0; i < front.connections.size(); ++i) {
        ASSERT_EQ(front.policy.atCap(), (Step{Kind::watch}));
        const Step step = front.follow(front.policy.clientArrived(now), now);
        if (step.kind != Kind::accept) break;
        for (auto& connection : front.connections) {
            if (connection->closed &&
                std::find(order.begin(), order.end(), connection.get()) == order.end())
                order.push_back(connection.get());
        }
        front.policy.opened();  // the client let in: at the cap again
    }
    EXPECT_EQ(order, (std::vector<FakeConnection*>{&idle, &oldHead}));
    EXPECT_FALSE(youngHead.closed);
    EXPECT_FALSE(busy.closed);
    EXPECT_FALSE(unread.closed);
    EXPECT_FALSE(lockedHead.closed);
}

// Threads publish and close as requests come and go while the accepting thread takes its steps:
// the count comes back to what was opened less what was closed, and the state is one the
// accepting thread set.
TEST(SlotPolicy, ThreadsPublishingInRandomOrderKeepTheCountsSound) {
    constexpr std::size_t kWorkers = 3;
    constexpr int kRounds = 2000;
    SlotPolicy policy(config(kWorkers * 4, kWorkers));
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (std::size_t w = 0; w < kWorkers; ++w) {
        threads.emplace_back([&policy, w] {
            WorkerSlots slots(policy, w);
            std::mt19937 random(static_cast<unsigned>(w) + 1);
            std::vector<std::unique_ptr<FakeConnection>> held;
            for (int i = 0; i < kRounds; ++i) {
                const unsigned roll = random() % 4;
                if (roll == 0 && held.size() < 4) {
                    held.push_back(std::make_unique<FakeConnection>(policy, slots));
                    slots.place(*held.back(), SlotKind::head, Clock::now());
                } else if (roll == 1 && !held.empty()) {
                    slots.place(*held[random() % held.size()], SlotKind::served, Clock::now());
                } else if (roll == 2 && !held.empty()) {
                    const std::size_t at = random() % held.size();
                    held[at]->closeToFreeSlot();
                    held.erase(held.begin() + static_cast<std::ptrdiff_t>(at));
                } else {
                    (void)slots.freeSlot(Clock::now());
                }
            }
            for (auto& connection : held) connection->closeToFreeSlot();
        });
    }
    std::thread accepting([&] {
        std::mt19937 random(99);
        while (!stop.load()) {
            const auto now = Clock::now();
            switch (random() % 4) {
                case 0:
                    (void)policy.atCap();
                    break;
                case 1:
                    (void)policy.clientArrived(now);
                    break;
                case 2:
                    (void)policy.recheck(now);
                    break;
                default:
                    (void)policy.paused(now);
                    break;
            }
            const Step step = policy.seek(now);
            if (step.kind == Kind::ask) {
                (void)policy.answered(step.worker, {SlotAnswer::Outcome::nothingClosable, 0}, now);
            }
        }
    });
    for (auto& thread : threads) thread.join();
    stop.store(true);
    accepting.join();
    EXPECT_EQ(policy.open(), 0u);
}

#ifndef NDEBUG
TEST(SlotPolicyDeathTest, ASecondCloseOfOneConnectionIsCaught) {
    SlotPolicy policy(config(1, 1));
    policy.opened();
    policy.closed();
    EXPECT_DEATH(policy.closed(), "counted closed twice");
}
#endif

}  // namespace
}  // namespace qimo

// Name lookups against a loopback name server of the test's own that answers some names and
// never answers others: the hosts file and answered names found while any number of lookups wait
// on the silent ones, deadlines, cancellation, the failures' meanings, the descriptors held, and
// many contexts at once. Every lookup asks only the fake, so nothing leaves loopback.

#include "client/name_resolver.hpp"

#include <ares.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "fakes/fakes.hpp"
#include "support/run_until.hpp"

namespace qimo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::runUntil;
using LookupClock = std::chrono::steady_clock;
using Kind = LookupFailure::Kind;

// The end of one spawned lookup. The completion handler of spawnLookup fills it while the
// io_context runs, and error and result are never both set: a thrown error leaves result empty, so
// a test that asserts result also rules out an exception.
struct LookupOutcome {
    bool ended = false;
    std::exception_ptr error;
    std::optional<LookupResult> result;
};

// outcome and cancel are held by reference until the lookup completes, so both must outlive it and
// must not move meanwhile. Binding the signal's slot to the completion handler is what makes
// co_spawn pass an emit on to the coroutine. A signal has one slot, so lookups in flight together
// need one signal apiece.
void spawnLookup(asio::io_context& io, asio::awaitable<LookupResult> lookup, LookupOutcome& outcome,
                 asio::cancellation_signal& cancel) {
    asio::co_spawn(
        io, std::move(lookup),
        asio::bind_cancellation_slot(
            cancel.slot(), [&outcome](const std::exception_ptr& error, LookupResult result) {
                outcome.ended = true;
                outcome.error = error;
                // On an error the result argument is only a default-constructed value. Storing it
                // would make a cancelled lookup look like one that failed with Kind::failed.
                if (!error) outcome.result.emplace(std::move(result));
            }));
}

// Precondition: error is not null, since rethrowing a null exception_ptr is undefined. Callers
// check it first. An exception of another type counts as a wrong ending and does not escape into
// the handler.
bool abortedWithOperationAborted(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& thrown) {
        return thrown.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

// Counts the whole process, the fake server's descriptors included, plus the one the directory
// iterator itself holds open. That extra one is in every count, so only differences between two
// counts mean anything.
std::size_t openDescriptors() {
    return static_cast<std::size_t>(
        std::ranges::distance(std::filesystem::directory_iterator("/proc/self/fd")));
}

// Order and further endpoints are ignored, so a caller that needs the exact set must compare the
// size as well.
bool hasEndpoint(const LookupResult& result, const char* address, std::uint16_t port) {
    return std::ranges::find(result.endpoints,
                             asio::ip::tcp::endpoint(asio::ip::make_address(address), port)) !=
           result.endpoints.end();
}

// A name other than localhost that /etc/hosts gives 127.0.0.1, if any.
std::optional<std::string> loopbackAliasFromEtcHosts() {
    // If the file cannot be opened, the first getline fails and the function returns nullopt, so
    // the caller tests localhost alone.
    std::ifstream hosts("/etc/hosts");
    std::string line;
    while (std::getline(hosts, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        std::string address;
        std::string name;
        if (!(fields >> address) || address != "127.0.0.1") continue;
        while (fields >> name) {
            // A substring match, so variants such as localhost.localdomain are passed over too.
            if (name.find("localhost") == std::string::npos) return name;
        }
    }
    return std::nullopt;
}

// Google Test builds a new fixture for each test, so the fake's query count starts afresh and
// tests can compare it with absolute numbers.
class NameResolver : public ::testing::Test {
  protected:
    // The members are initialised before this body runs, so the path is ready to write to. A
    // single turn of thirty seconds keeps a lookup of a silent name waiting long enough for a test
    // to cancel it or destroy its context.
    NameResolver() { writeResolvConf("options timeout:30 attempts:1\n"); }
    ~NameResolver() override { std::filesystem::remove(resolvConf_); }

    void writeResolvConf(const std::string& text) {
        // The temporary stream truncates the file and closes it at the end of the statement, so a
        // lookup started afterwards reads the complete new text.
        std::ofstream(resolvConf_) << "nameserver 127.0.0.1\n" << text;
    }
    // Lookups on io ask the fake, with this test's resolv.conf.
    void pointAtFake(asio::io_context& io) const {
        useResolverConfig(io, resolvConf_.string(), dns_.hostPort());
    }
    // Runs one lookup to its end on a context of its own. run() returns only when the context has
    // no work left, so the handler has already written to the local outcome when it is returned. A
    // negative limit gives a deadline already past.
    LookupOutcome lookUpNow(const std::string& host, std::uint16_t port,
                            LookupClock::duration limit = 20s) {
        asio::io_context io;
        pointAtFake(io);
        LookupOutcome outcome;
        asio::cancellation_signal cancel;
        spawnLookup(io, lookUpHost(host, port, LookupClock::now() + limit), outcome, cancel);
        io.run();
        return outcome;
    }

    // Names in none of these lists, such as dark.test, get no reply, which is how tests make a
    // lookup wait. live.test has an address in both families and four.test in one; noaddress.test
    // exists without an address, unlike gone.test.
    fakes::FakeNameServer dns_{{
        .answers = {{"live.test", {"127.0.0.7", "::1"}},
                    {"four.test", {"127.0.0.8"}},
                    {"noaddress.test", {}}},
        .missing = {"gone.test"},
        .failing = {"broken.test"},
    }};
    std::filesystem::path resolvConf_ =
        std::filesystem::path(::testing::TempDir()) /
        ("resolv-" + std::to_string(::getpid()) + "-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".conf");
};

TEST_F(NameResolver, NamesOfEtcHostsResolveToTheirAddressWithoutAskingTheServer) {
    std::vector<std::string> names{"localhost"};
    if (auto alias = loopbackAliasFromEtcHosts()) names.push_back(*alias);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const LookupOutcome outcome = lookUpNow(name, 8443);
        ASSERT_TRUE(outcome.result);
        EXPECT_TRUE(hasEndpoint(*outcome.result, "127.0.0.1", 8443));
        for (const auto& endpoint : outcome.result->endpoints) EXPECT_EQ(endpoint.port(), 8443);
    }
    // The right address alone would not show where it came from; a count of zero shows that the
    // hosts file was enough.
    EXPECT_EQ(dns_.queries(), 0);
}

// One lookup per row, through the fake. Rows with addresses carry a kind and cause only to fill
// the struct, as those are compared only when no address is expected.
TEST_F(NameResolver, TheServersAnswersMeanWhatTheExchangeReports) {
    struct Case {
        const char* name;
        std::vector<const char*> addresses;
        Kind kind;
        const char* cause;
    };
    const std::vector<Case> cases{
        {"live.test", {"127.0.0.7", "::1"}, Kind::failed, ""},
        {"LIVE.test", {"127.0.0.7", "::1"}, Kind::failed, ""},
        {"four.test", {"127.0.0.8"}, Kind::failed, ""},
        {"gone.test", {}, Kind::noSuchHost, ""},
        {"noaddress.test", {}, Kind::noSuchHost, ""},
        {"broken.test", {}, Kind::failed, "server misbehaving"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LookupOutcome outcome = lookUpNow(c.name, 443);
        ASSERT_TRUE(outcome.result);
        // The size check together with the search for each listed address makes this an exact
        // comparison of sets, while leaving the resolver free to choose the order.
        EXPECT_EQ(outcome.result->endpoints.size(), c.addresses.size());
        for (const char* address : c.addresses) {
            EXPECT_TRUE(hasEndpoint(*outcome.result, address, 443)) << address;
        }
        if (c.addresses.empty()) {
            EXPECT_EQ(outcome.result->failure.kind, c.kind);
            EXPECT_EQ(outcome.result->failure.cause, c.cause);
        }
    }
}

// Checks the mapping directly, with no context or server, so it reaches statuses the fake is not
// set up to produce, such as ARES_ENOMEM.
TEST_F(NameResolver, ResolverStatusesMeanWhatTheExchangeReports) {
    struct Case {
        int status;
        Kind kind;
        std::string cause;
    };
    const std::vector<Case> cases{
        {ARES_ENOTFOUND, Kind::noSuchHost, ""},
        {ARES_ENODATA, Kind::noSuchHost, ""},
        {ARES_ETIMEOUT, Kind::timedOut, ""},
        {ARES_ESERVFAIL, Kind::failed, "server misbehaving"},
        {ARES_EREFUSED, Kind::failed, "server misbehaving"},
        {ARES_ECONNREFUSED, Kind::failed, "server misbehaving"},
        {ARES_ENOMEM, Kind::failed, "out of memory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        const LookupFailure failure = lookupFailureOfResolverStatus(c.status);
        EXPECT_EQ(failure.kind, c.kind);
        EXPECT_EQ(failure.cause, c.cause);
        EXPECT_FALSE(std::ranges::any_of(failure.cause, [](char ch) { return std::isupper(ch); }));
    }
}

TEST_F(NameResolver, ResolvConfsTimeoutAndAttemptsBoundTheServersTurnAndAChangeIsRead) {
    // One attempt of one second asks once per family and gives up well before the deadline; the
    // same context reads the file again once it changed.
    asio::io_context io;
    // Called once, before the loop: the context keeps the path, and the second round must notice
    // the new contents without being pointed at the file again.
    pointAtFake(io);
    for (const int attempts : {1, 2}) {
        SCOPED_TRACE(attempts);
        writeResolvConf("options timeout:1 attempts:" + std::to_string(attempts) + "\n");
        const int before = dns_.queries();
        LookupOutcome outcome;
        asio::cancellation_signal cancel;
        // The deadline is far beyond the resolver's own limit, so the timedOut expected below has
        // to come from the server's turn running out.
        spawnLookup(io, lookUpHost("dark.test", 443, LookupClock::now() + 60s), outcome, cancel);
        ASSERT_TRUE(runUntil(io, [&] { return outcome.ended; }));
        ASSERT_TRUE(outcome.result);
        EXPECT_EQ(outcome.result->failure.kind, Kind::timedOut);
        // Each attempt sends an IPv4 and an IPv6 query: 2 for one attempt, 4 for two. The fake's
        // counter runs on across rounds, hence the difference from before.
        EXPECT_EQ(dns_.queries() - before, 2 * attempts);
    }
}

TEST_F(NameResolver, AContextWithNothingToLookUpHoldsNoDescriptor) {
    asio::io_context io;
    pointAtFake(io);
    std::size_t descriptorsIdle = 0;  // after the hosts-file lookup: the context's own
    for (int round = 0; round < 3; ++round) {
        LookupOutcome outcome;
        asio::cancellation_signal cancel;
        spawnLookup(
            io, lookUpHost(round == 0 ? "localhost" : "live.test", 443, LookupClock::now() + 20s),
            outcome, cancel);
        ASSERT_TRUE(runUntil(io, [&] { return outcome.ended; }));
        ASSERT_TRUE(outcome.result);
        EXPECT_FALSE(outcome.result->endpoints.empty());
        // Round 0 sets the baseline, so its own comparison holds trivially. Rounds 1 and 2 do ask
        // the server, and must have closed the socket by the time they end.
        if (round == 0) descriptorsIdle = openDescriptors();
        EXPECT_EQ(openDescriptors(), descriptorsIdle) << round;
    }
    // Two rounds of live.test at two queries each; localhost adds none. A second round answered
    // from a cache would leave the count at 2.
    EXPECT_EQ(dns_.queries(), 4);
}

// The deadline is checked before anything is sent, and passing it is an ordinary result, not an
// exception. live.test would have been answered, so timedOut can only come from the deadline.
TEST_F(NameResolver, ADeadlineAlreadyPastAsksNothing) {
    const LookupOutcome outcome = lookUpNow("live.test", 443, -1ms);
    ASSERT_TRUE(outcome.result);
    EXPECT_EQ(outcome.result->failure.kind, Kind::timedOut);
    EXPECT_EQ(dns_.queries(), 0);
}

// The parameter is how many lookups wait on the silent server at once.
class NameResolverSilentServer : public NameResolver, public ::testing::WithParamInterface<int> {};

TEST_P(NameResolverSilentServer, HostsFileAndAnsweredNamesAreFoundWhileOthersWait) {
    const int waiting = GetParam();
    asio::io_context io;
    pointAtFake(io);
    {
        // The context's own descriptors (its reactor) exist before the count.
        LookupOutcome warm;
        asio::cancellation_signal cancel;
        spawnLookup(io, lookUpHost("localhost", 80, LookupClock::now() + 20s), warm, cancel);
        ASSERT_TRUE(runUntil(io, [&] { return warm.ended; }));
    }
    const std::size_t descriptorsBefore = openDescriptors();

    // Both vectors get their full size up front because the handlers keep references to the
    // elements; growing them later would leave those dangling.
    std::vector<LookupOutcome> dark(static_cast<std::size_t>(waiting));
    std::vector<asio::cancellation_signal> darkCancel(dark.size());
    for (std::size_t i = 0; i < dark.size(); ++i) {
        spawnLookup(io,
                    lookUpHost("dark-" + std::to_string(i) + ".test", 443, LookupClock::now() + 3s),
                    dark[i], darkCancel[i]);
    }
    // A lookup sends up to two queries, so this count shows that many are in flight, not that
    // every lookup has sent both of its own.
    ASSERT_TRUE(runUntil(io, [&] { return dns_.queries() >= waiting; }));
    // However many wait, they share the context's one socket to the server.
    EXPECT_LE(openDescriptors() - descriptorsBefore, 1U);

    LookupOutcome hosts;
    LookupOutcome live;
    asio::cancellation_signal hostsCancel;
    asio::cancellation_signal liveCancel;
    spawnLookup(io, lookUpHost("localhost", 443, LookupClock::now() + 20s), hosts, hostsCancel);
    spawnLookup(io, lookUpHost("live.test", 443, LookupClock::now() + 20s), live, liveCancel);
    ASSERT_TRUE(runUntil(io, [&] { return hosts.ended && live.ended; }));
    // Compares the order of endings, not elapsed time. It relies on the two answered lookups
    // finishing within the waiting ones' three seconds.
    EXPECT_TRUE(std::ranges::none_of(dark, [](const LookupOutcome& o) { return o.ended; }))
        << "the answered names came only after the waiting ones ended";
    ASSERT_TRUE(hosts.result);
    EXPECT_TRUE(hasEndpoint(*hosts.result, "127.0.0.1", 443));
    ASSERT_TRUE(live.result);
    EXPECT_TRUE(hasEndpoint(*live.result, "127.0.0.7", 443));

    // No cancellation here: the waiting lookups end when their own deadlines pass.
    ASSERT_TRUE(runUntil(io, [&] {
        return std::ranges::all_of(dark, [](const LookupOutcome& o) { return o.ended; });
    }));
    for (const LookupOutcome& outcome : dark) {
        ASSERT_TRUE(outcome.result);
        EXPECT_TRUE(outcome.result->endpoints.empty());
        EXPECT_EQ(outcome.result->failure.kind, Kind::timedOut);
    }
    // Given up, the lookups left nothing open.
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
}

// The limit of one extra descriptor is the same for 8 and for 64, which shows that the number held
// does not grow with the lookups.
INSTANTIATE_TEST_SUITE_P(Waiting, NameResolverSilentServer, ::testing::Values(8, 64));

TEST_F(NameResolver, ACancelledLookupThrowsOperationAbortedAndLeavesNothingOpen) {
    asio::io_context io;
    pointAtFake(io);
    LookupOutcome warm;
    asio::cancellation_signal warmCancel;
    spawnLookup(io, lookUpHost("localhost", 80, LookupClock::now() + 20s), warm, warmCancel);
    ASSERT_TRUE(runUntil(io, [&] { return warm.ended; }));
    const std::size_t descriptorsBefore = openDescriptors();

    LookupOutcome outcome;
    asio::cancellation_signal cancel;
    spawnLookup(io, lookUpHost("dark.test", 443, LookupClock::now() + 60s), outcome, cancel);
    // Waits until a query has arrived, so that the cancellation hits a lookup in flight and not
    // one that has yet to start.
    ASSERT_TRUE(runUntil(io, [&] { return dns_.queries() >= 1; }));
    // Shows that the lookup does hold a descriptor now; without this, the equal count at the end
    // would prove little.
    EXPECT_GT(openDescriptors(), descriptorsBefore);
    // A coroutine started by co_spawn reacts only to terminal cancellation unless it changes its
    // own cancellation state.
    cancel.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(runUntil(io, [&] { return outcome.ended; }));
    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(abortedWithOperationAborted(outcome.error));
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
}

TEST_F(NameResolver, AContextDestroyedWithLookupsInFlightIsNeverTouchedAgain) {
    // Taken before the context exists, so the later comparison also covers the descriptors of the
    // context itself.
    const std::size_t descriptorsBefore = openDescriptors();
    // Declared outside the block because the handlers refer to it until the context has been
    // destroyed.
    bool completed = false;
    {
        asio::io_context io;
        pointAtFake(io);
        for (int i = 0; i < 3; ++i) {
            asio::co_spawn(
                io,
                lookUpHost("dark-" + std::to_string(i) + ".test", 443, LookupClock::now() + 60s),
                [&completed](const std::exception_ptr&, const LookupResult&) { completed = true; });
        }
        ASSERT_TRUE(runUntil(io, [&] { return dns_.queries() >= 3; }));
    }
    // Destroying a context discards its pending handlers without calling them, so the completions
    // must not have run.
    EXPECT_FALSE(completed);
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
    // The next context's lookups are served as if nothing happened.
    const LookupOutcome next = lookUpNow("live.test", 443);
    ASSERT_TRUE(next.result);
    EXPECT_FALSE(next.result->endpoints.empty());
}

TEST_F(NameResolver, ManyContextsLookUpInRandomOrderWithCancellation) {
    // Some 400 queries reach the fake at once, more than a loopback UDP socket's buffer may hold:
    // what it drops is asked again a second later, as a real resolver's would be.
    writeResolvConf("options timeout:1 attempts:5\n");
    constexpr int contexts = 4;
    constexpr int perContext = 48;
    const char* const names[] = {"localhost", "live.test", "gone.test", "dark.test"};
    // These three are shared by the four threads and so are atomic. The generator, context,
    // signals and timers belong to one thread each.
    std::atomic<int> wrong = 0;
    std::atomic<int> ended = 0;
    std::atomic<int> cancelled = 0;
    const std::size_t descriptorsBefore = openDescriptors();
    std::vector<std::thread> threads;
    threads.reserve(contexts);
    for (int c = 0; c < contexts; ++c) {
        threads.emplace_back([&, c] {
            // Fixed seeds 1 to 4 repeat each thread's choice of names, limits and cancellations
            // from run to run; the timing still varies.
            std::mt19937 random(static_cast<unsigned>(c) + 1);
            asio::io_context io;
            pointAtFake(io);
            // Sized once, so that slots and timer handlers can refer to elements by index. Signals
            // and timers are declared after io and are therefore destroyed before it.
            std::vector<asio::cancellation_signal> cancels(perContext);
            std::vector<std::unique_ptr<asio::steady_timer>> cancelTimers;
            for (int i = 0; i < perContext; ++i) {
                const auto which = static_cast<std::size_t>(random() % 4);
                // Ports 1000 to 1047 differ within a context, so an answer handed to the wrong
                // lookup shows up as a wrong endpoint.
                const auto port = static_cast<std::uint16_t>(1000 + i);
                // Only dark.test gets a short limit, 200 to 499 ms. That is below the resolver's
                // one-second timeout, so the deadline ends it. The others have 20 seconds, room
                // for queries to be repeated.
                const auto limit = which == 3 ? 200ms + (random() % 300) * 1ms : 20s;
                asio::co_spawn(io, lookUpHost(names[which], port, LookupClock::now() + limit),
                               asio::bind_cancellation_slot(
                                   cancels[static_cast<std::size_t>(i)].slot(),
                                   [&, which, port](const std::exception_ptr& error,
                                                    const LookupResult& result) {
                                       ++ended;
                                       if (error) {
                                           // Only a cancellation may end a lookup with an error; a
                                           // deadline or a missing name has to arrive as a result.
                                           if (!abortedWithOperationAborted(error)) ++wrong;
                                           ++cancelled;
                                           return;
                                       }
                                       const bool right =
                                           which == 0   ? hasEndpoint(result, "127.0.0.1", port)
                                           : which == 1 ? hasEndpoint(result, "127.0.0.7", port)
                                           : which == 2 ? result.failure.kind == Kind::noSuchHost
                                                        : result.failure.kind == Kind::timedOut;
                                       if (!right) ++wrong;
                                   }));
                // About one lookup in three gets a timer of 0 to 19 ms, so cancellations fall at
                // varied stages, some perhaps after the lookup has ended. Those add nothing to
                // cancelled, which counts completions with an error.
                if (random() % 3 == 0) {
                    auto& timer = cancelTimers.emplace_back(std::make_unique<asio::steady_timer>(
                        io, std::chrono::milliseconds(random() % 20)));
                    // The error code is ignored, so destroying a timer early would emit as well;
                    // cancelTimers keeps them alive until run() returns. The handler runs on the
                    // context's only thread, so the signal is not emitted from another thread
                    // while the lookup uses it.
                    timer->async_wait([&cancels, i](boost::system::error_code) {
                        cancels[static_cast<std::size_t>(i)].emit(
                            asio::cancellation_type::terminal);
                    });
                }
            }
            io.run();
        });
    }
    // Joining first makes the counters final and means each thread's context is gone before
    // descriptors are counted.
    for (std::thread& thread : threads) thread.join();
    // 4 contexts of 48 lookups make 192 completions, cancelled ones included: one lost or reported
    // twice would change the sum.
    EXPECT_EQ(ended, contexts * perContext);
    EXPECT_EQ(wrong, 0);
    // Guards the test itself: without a single cancellation the run would not have exercised that
    // path.
    EXPECT_GT(cancelled, 0);
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
}

}  // namespace
}  // namespace qimo

// Name lookups: the system's answers for names of /etc/hosts, what getaddrinfo's failures mean, and
// the pool's waiting (deadline, cancellation, many contexts at once, a context gone before its
// lookup ends) driven by lookups the test controls, so that nothing leaves loopback.

#include "client/name_resolver.hpp"

#include <netdb.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "client/name_lookup_pool.hpp"
#include "client/system_name_lookup.hpp"
#include "support/run_until.hpp"

namespace qimo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::runUntil;
using LookupClock = std::chrono::steady_clock;

struct LookupOutcome {
    bool ended = false;
    std::exception_ptr error;
    std::optional<LookupResult> result;
};

void spawnLookup(asio::io_context& io, asio::awaitable<LookupResult> lookup, LookupOutcome& outcome,
                 asio::cancellation_signal& cancel) {
    asio::co_spawn(io, std::move(lookup),
                   asio::bind_cancellation_slot(
                       cancel.slot(), [&outcome](std::exception_ptr error, LookupResult result) {
                           outcome.ended = true;
                           outcome.error = error;
                           if (!error) outcome.result.emplace(std::move(result));
                       }));
}

LookupResult lookUpNow(const std::string& host, std::uint16_t port) {
    asio::io_context io;
    LookupOutcome outcome;
    asio::cancellation_signal cancel;
    spawnLookup(io, lookUpHost(host, port, LookupClock::now() + 20s), outcome, cancel);
    io.run();
    EXPECT_TRUE(outcome.ended);
    EXPECT_FALSE(outcome.error);
    return outcome.result.value_or(LookupResult{});
}

// A name other than localhost that /etc/hosts gives 127.0.0.1, if any.
std::optional<std::string> loopbackAliasFromEtcHosts() {
    std::ifstream hosts("/etc/hosts");
    std::string line;
    while (std::getline(hosts, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        std::string address;
        std::string name;
        if (!(fields >> address) || address != "127.0.0.1") continue;
        while (fields >> name) {
            if (name != "localhost" && name.find("localhost") == std::string::npos) return name;
        }
    }
    return std::nullopt;
}

bool hasEndpoint(const LookupResult& result, const asio::ip::tcp::endpoint& wanted) {
    return std::ranges::find(result.endpoints, wanted) != result.endpoints.end();
}

TEST(NameResolverSystem, NamesOfEtcHostsResolveToTheirAddressOnThePortAsked) {
    std::vector<std::string> names{"localhost"};
    if (auto alias = loopbackAliasFromEtcHosts()) names.push_back(*alias);
    const asio::ip::tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 8443);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const LookupResult result = lookUpNow(name, 8443);
        EXPECT_TRUE(hasEndpoint(result, loopback));
        for (const auto& endpoint : result.endpoints) EXPECT_EQ(endpoint.port(), 8443);
    }
    if (names.size() == 1) GTEST_SKIP() << "no alias of 127.0.0.1 besides localhost in /etc/hosts";
}

TEST(NameResolverSystem, GetaddrinfoFailuresMeanWhatTheExchangeReports) {
    struct Case {
        int gaiError;
        int systemError;
        LookupFailure::Kind kind;
        std::string cause;
    };
    auto lower = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    const std::vector<Case> cases{
        {EAI_NONAME, 0, LookupFailure::Kind::noSuchHost, ""},
        {EAI_NODATA, 0, LookupFailure::Kind::noSuchHost, ""},
        {EAI_ADDRFAMILY, 0, LookupFailure::Kind::noSuchHost, ""},
        {EAI_AGAIN, 0, LookupFailure::Kind::failed, lower(::gai_strerror(EAI_AGAIN))},
        {EAI_FAIL, 0, LookupFailure::Kind::failed, lower(::gai_strerror(EAI_FAIL))},
        {EAI_SYSTEM, EMFILE, LookupFailure::Kind::failed,
         lower(std::system_category().message(EMFILE))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gaiError);
        const LookupFailure failure = lookupFailureOfGaiError(c.gaiError, c.systemError);
        EXPECT_EQ(failure.kind, c.kind);
        EXPECT_EQ(failure.cause, c.cause);
        EXPECT_FALSE(std::ranges::any_of(failure.cause, [](char ch) { return std::isupper(ch); }));
    }
}

TEST(NameResolverSystem, TheShareCoversEveryThreadsLookup) {
    EXPECT_GE(resolverDescriptorShare(), 4U);
}

// A lookup the test holds until it opens the gate, and counts.
struct HeldLookups {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int started = 0;
    int finished = 0;

    LookupResult operator()(const std::string& /*host*/, std::uint16_t port) {
        std::unique_lock lock(mutex);
        ++started;
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
        ++finished;
        return {.endpoints = {{asio::ip::make_address("127.0.0.1"), port}}, .failure = {}};
    }
    void release() {
        const std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    int startedCount() {
        const std::lock_guard lock(mutex);
        return started;
    }
    int finishedCount() {
        const std::lock_guard lock(mutex);
        return finished;
    }
};

class NameResolverPool : public ::testing::Test {
  protected:
    ~NameResolverPool() override {
        held_->release();
        pool_.reset();
    }
    std::shared_ptr<NameLookupPool> heldPool(std::size_t threads) {
        pool_ = makeNameLookupPool(threads,
                                   [held = held_](const std::string& host, std::uint16_t port) {
                                       return (*held)(host, port);
                                   });
        return pool_;
    }
    std::shared_ptr<HeldLookups> held_ = std::make_shared<HeldLookups>();
    std::shared_ptr<NameLookupPool> pool_;
};

TEST_F(NameResolverPool, TheLookupsAnswerReachesTheWaiterAsItIs) {
    const std::vector<LookupResult> answers{
        {.endpoints = {{asio::ip::make_address("127.0.0.2"), 80},
                       {asio::ip::make_address("::1"), 80}},
         .failure = {}},
        {.endpoints = {}, .failure = {.kind = LookupFailure::Kind::noSuchHost, .cause = {}}},
        {.endpoints = {},
         .failure = {.kind = LookupFailure::Kind::failed, .cause = "server misbehaving"}},
    };
    for (const LookupResult& answer : answers) {
        auto pool =
            makeNameLookupPool(2, [answer](const std::string&, std::uint16_t) { return answer; });
        asio::io_context io;
        LookupOutcome outcome;
        asio::cancellation_signal cancel;
        spawnLookup(io, lookUpHostIn(*pool, "upstream.test", 80, LookupClock::now() + 20s), outcome,
                    cancel);
        io.run();
        ASSERT_TRUE(outcome.result);
        EXPECT_EQ(outcome.result->endpoints, answer.endpoints);
        EXPECT_EQ(outcome.result->failure.kind, answer.failure.kind);
        EXPECT_EQ(outcome.result->failure.cause, answer.failure.cause);
    }
}

TEST_F(NameResolverPool, APassedDeadlineGivesTimedOutWhileTheLookupStillRuns) {
    auto pool = heldPool(1);
    asio::io_context io;
    LookupOutcome outcome;
    asio::cancellation_signal cancel;
    spawnLookup(io, lookUpHostIn(*pool, "slow.test", 443, LookupClock::now() + 50ms), outcome,
                cancel);
    ASSERT_TRUE(runUntil(io, [&] { return outcome.ended; }));
    ASSERT_TRUE(outcome.result) << "threw instead of answering";
    EXPECT_TRUE(outcome.result->endpoints.empty());
    EXPECT_EQ(outcome.result->failure.kind, LookupFailure::Kind::timedOut);
    EXPECT_EQ(held_->finishedCount(), 0);
}

TEST_F(NameResolverPool, ADeadlineAlreadyPastMakesNoLookup) {
    auto pool = heldPool(1);
    asio::io_context io;
    LookupOutcome outcome;
    asio::cancellation_signal cancel;
    spawnLookup(io, lookUpHostIn(*pool, "late.test", 443, LookupClock::now() - 1ms), outcome,
                cancel);
    io.run();
    ASSERT_TRUE(outcome.result);
    EXPECT_EQ(outcome.result->failure.kind, LookupFailure::Kind::timedOut);
    EXPECT_EQ(held_->startedCount(), 0);
}

TEST_F(NameResolverPool, CancellationThrowsOperationAbortedWhileTheLookupStillRuns) {
    auto pool = heldPool(1);
    asio::io_context io;
    LookupOutcome outcome;
    asio::cancellation_signal cancel;
    spawnLookup(io, lookUpHostIn(*pool, "slow.test", 443, LookupClock::now() + 60s), outcome,
                cancel);
    ASSERT_TRUE(runUntil(io, [&] { return held_->startedCount() == 1; }));
    cancel.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(runUntil(io, [&] { return outcome.ended; }));
    ASSERT_TRUE(outcome.error);
    try {
        std::rethrow_exception(outcome.error);
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), asio::error::operation_aborted);
    }
    EXPECT_EQ(held_->finishedCount(), 0);
}

TEST_F(NameResolverPool, ManyContextsOnManyThreadsEachGetTheirOwnAnswers) {
    // Each answer names its host's number in the address and its port, so a crossed delivery shows.
    auto pool = makeNameLookupPool(3, [](const std::string& host, std::uint16_t port) {
        const auto number = static_cast<unsigned>(std::stoul(host.substr(1)));
        return LookupResult{.endpoints = {{asio::ip::address_v4(0x7f000000U + number), port}},
                            .failure = {}};
    });
    constexpr int contexts = 4;
    constexpr int perContext = 64;
    std::atomic<int> wrong = 0;
    std::atomic<int> answered = 0;
    std::vector<std::thread> threads;
    for (int c = 0; c < contexts; ++c) {
        threads.emplace_back([&, c] {
            asio::io_context io;
            for (int i = 0; i < perContext; ++i) {
                const unsigned number = static_cast<unsigned>((c * perContext) + i + 1);
                const auto port = static_cast<std::uint16_t>(1000 + number);
                asio::co_spawn(io,
                               lookUpHostIn(*pool, "h" + std::to_string(number), port,
                                            LookupClock::now() + 60s),
                               [&, number, port](std::exception_ptr error, LookupResult result) {
                                   const asio::ip::tcp::endpoint expected(
                                       asio::ip::address_v4(0x7f000000U + number), port);
                                   if (error || result.endpoints != std::vector{expected}) ++wrong;
                                   ++answered;
                               });
            }
            io.run();
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(answered, contexts * perContext);
    EXPECT_EQ(wrong, 0);
}

TEST_F(NameResolverPool, TheSystemPoolServesManyContextsAtOnce) {
    std::atomic<int> found = 0;
    std::vector<std::thread> threads;
    for (int c = 0; c < 3; ++c) {
        threads.emplace_back([&] {
            asio::io_context io;
            for (int i = 0; i < 16; ++i) {
                asio::co_spawn(io, lookUpHost("localhost", 80, LookupClock::now() + 20s),
                               [&](std::exception_ptr error, const LookupResult& result) {
                                   if (!error && !result.endpoints.empty()) ++found;
                               });
            }
            io.run();
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(found, 48);
}

TEST_F(NameResolverPool, AContextDestroyedWithLookupsInFlightIsNeverTouchedAgain) {
    auto pool = heldPool(1);
    bool completed = false;
    {
        auto io = std::make_unique<asio::io_context>();
        for (int i = 0; i < 3; ++i) {
            asio::co_spawn(
                *io, lookUpHostIn(*pool, "gone.test", 443, LookupClock::now() + 60s),
                [&completed](std::exception_ptr, const LookupResult&) { completed = true; });
        }
        ASSERT_TRUE(runUntil(*io, [&] { return held_->startedCount() == 1; }));
        io.reset();
    }
    held_->release();
    // The single thread takes lookups in order: once this one answers, the others were dealt with.
    asio::io_context next;
    LookupOutcome outcome;
    asio::cancellation_signal cancel;
    spawnLookup(next, lookUpHostIn(*pool, "next.test", 443, LookupClock::now() + 60s), outcome,
                cancel);
    ASSERT_TRUE(runUntil(next, [&] { return outcome.ended; }));
    EXPECT_TRUE(outcome.result);
    EXPECT_FALSE(completed);
    // The two queued behind the held one were given up before a thread took them.
    EXPECT_EQ(held_->startedCount(), 2);
}

}  // namespace
}  // namespace qimo

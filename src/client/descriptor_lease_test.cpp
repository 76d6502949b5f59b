// Exchanges draw on the process's descriptor budget: one that finds it spent waits its turn
// (cancellable, within its own time limit) instead of failing to make a socket.

#include "client/descriptor_lease.hpp"

#include <chrono>
#include <exception>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "client/exchange.hpp"
#include "fakes/fakes.hpp"
#include "support/run_until.hpp"
#include "support/upstream_errors.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qimo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fakes::FakeHttpServer;
using fakes::ScriptedResponse;

// The process's budget, spent by the test and given its capacity back afterwards.
class SpentBudget : public ::testing::Test {
  protected:
    // Takes the whole capacity of 4, so an exchange started by a test finds nothing free and has
    // to queue.
    SpentBudget() {
        processDescriptors().setCapacity(4);
        processDescriptors().take(4);
    }
    // The budget belongs to the whole process, so later tests would inherit what is left here.
    // Giving back inUse() rather than a fixed 4 fits tests that have already returned one
    // descriptor.
    ~SpentBudget() override {
        processDescriptors().give(processDescriptors().inUse());
        processDescriptors().setCapacity(std::numeric_limits<std::size_t>::max());
    }
};

// How an exchange ended: error holds what the coroutine threw, result what it returned. An
// upstream failure or a timeout is a returned result with entries in its errors, so only a throw,
// such as on cancellation, leaves result empty.
struct Outcome {
    bool ended = false;
    std::exception_ptr error;
    std::optional<ExchangeResult> result;
};

// Queues the exchange on io, where it makes progress only while the test runs the context. The
// handler keeps a reference to outcome and the slot belongs to cancel, so both must stay alive
// until the exchange has ended.
void spawn(asio::io_context& io, ExchangeRequest request, Outcome& outcome,
           asio::cancellation_signal& cancel) {
    // Binding the slot to the handler is what lets cancel.emit() reach the coroutine.
    asio::co_spawn(io, runExchange(std::move(request)),
                   asio::bind_cancellation_slot(
                       cancel.slot(), [&outcome](std::exception_ptr error, ExchangeResult result) {
                           outcome.ended = true;
                           outcome.error = error;
                           // After a throw the result argument is only a default-made filler, so
                           // it is not kept.
                           if (!error) outcome.result.emplace(std::move(result));
                       }));
}

using testing_support::runUntil;

TEST_F(SpentBudget, AnExchangeWaitsForADescriptorAndThenRuns) {
    FakeHttpServer server(FakeHttpServer::Options{.tls = false});
    server.on("/r", ScriptedResponse{.body = "ran"});
    asio::io_context io(1);
    asio::cancellation_signal cancel;
    Outcome outcome;
    spawn(io, ExchangeRequest{.url = server.baseUrl() + "/r", .timeout = 10s}, outcome, cancel);
    // Waiting for the queue to hold one entry proves the exchange has reached the budget;
    // otherwise the checks below could pass simply because it had not started.
    ASSERT_TRUE(runUntil(io, [] { return processDescriptors().waiting() == 1; }));
    // A stopped context would make run_for return at once, and the 100ms below would then prove
    // nothing.
    io.restart();
    io.run_for(100ms);
    EXPECT_FALSE(outcome.ended);
    EXPECT_TRUE(server.requests("/r").empty()) << "nothing is opened before a descriptor is free";

    // Use drops from 4 to 3, the waiter is granted the free descriptor, and when the exchange ends
    // its lease returns it, which leaves the 3 checked at the end.
    processDescriptors().give(1);
    ASSERT_TRUE(runUntil(io, [&] { return outcome.ended; }));
    ASSERT_TRUE(outcome.result);
    EXPECT_TRUE(outcome.result->errors.empty());
    EXPECT_EQ(outcome.result->body, "ran");
    EXPECT_EQ(processDescriptors().inUse(), 3u) << "the lease went back with the exchange";
}

// Nobody gives a descriptor back here, so the wait runs into the exchange's own 200ms limit. That
// is reported as an error in the result, not thrown.
TEST_F(SpentBudget, AWaitPastTheExchangeLimitFailsWithoutSendingAnything) {
    FakeHttpServer server(FakeHttpServer::Options{.tls = false});
    server.on("/r", ScriptedResponse{.body = "ran"});
    asio::io_context io(1);
    asio::cancellation_signal cancel;
    Outcome outcome;
    spawn(io, ExchangeRequest{.url = server.baseUrl() + "/r", .timeout = 200ms}, outcome, cancel);
    ASSERT_TRUE(runUntil(io, [&] { return outcome.ended; }));
    ASSERT_TRUE(outcome.result);
    ASSERT_EQ(outcome.result->errors.size(), 1u);
    EXPECT_EQ(outcome.result->errors[0].text(),
              "Get \"" + server.baseUrl() + "/r\": no file descriptor free within 200ms");
    EXPECT_TRUE(outcome.result->notSent);
    EXPECT_TRUE(server.requests("/r").empty());
    // The expired waiter must have left the line, and use is still the fixture's 4, so it neither
    // took a descriptor nor gave back one it never had.
    EXPECT_EQ(processDescriptors().waiting(), 0u);
    EXPECT_EQ(processDescriptors().inUse(), 4u);
}

TEST_F(SpentBudget, ACancelledWaiterLeavesTheLineAndThrows) {
    asio::io_context io(1);
    asio::cancellation_signal cancel;
    Outcome outcome;
    // No server is needed: the budget stays spent until the exchange is cancelled, so this address
    // is never dialled.
    spawn(io, ExchangeRequest{.url = "http://127.0.0.1:9/r", .timeout = 10s}, outcome, cancel);
    ASSERT_TRUE(runUntil(io, [] { return processDescriptors().waiting() == 1; }));
    // A grant and a cancellation both end the same timer wait, so leaseDescriptors looks at the
    // cancellation state afterwards and throws when it is set.
    cancel.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(runUntil(io, [&] { return outcome.ended; }));
    ASSERT_TRUE(outcome.error);
    try {
        std::rethrow_exception(outcome.error);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    EXPECT_EQ(processDescriptors().waiting(), 0u);
    // A ticket left in the line would be granted this descriptor and bring use back up to 4;
    // staying at 3 shows that nobody was waiting for it.
    processDescriptors().give(1);
    EXPECT_EQ(processDescriptors().inUse(), 3u) << "the cancelled waiter took nothing";
}

// One descriptor is all an exchange needs, a redirect from an address to a name included (the
// lookup draws on the resolver's own share): at a capacity of one it runs, and gives it back.
class OneDescriptor : public ::testing::Test {
  protected:
    // Unlike SpentBudget, nothing is taken: the single descriptor is free when the exchange
    // starts.
    OneDescriptor() { processDescriptors().setCapacity(1); }
    ~OneDescriptor() override {
        processDescriptors().setCapacity(std::numeric_limits<std::size_t>::max());
    }
};

// If the second hop needed another descriptor while the first was still held, the exchange would
// wait on itself until its 10s limit and return an error instead of the body.
TEST_F(OneDescriptor, ARedirectToANameNeedsNoMoreThanOne) {
    FakeHttpServer server(FakeHttpServer::Options{.tls = false});
    server.on("/from",
              ScriptedResponse{
                  .status = 302,
                  .headers = {{"Location", fmt::format("http://localhost:{}/to", server.port())}}});
    server.on("/to", ScriptedResponse{.body = "arrived"});
    asio::io_context io(1);
    asio::cancellation_signal cancel;
    Outcome outcome;
    spawn(io, ExchangeRequest{.url = server.baseUrl() + "/from", .timeout = 10s}, outcome, cancel);
    ASSERT_TRUE(runUntil(io, [&] { return outcome.ended; }));
    ASSERT_TRUE(outcome.result);
    EXPECT_TRUE(outcome.result->errors.empty()) << qimo::testing::errorLines(*outcome.result);
    EXPECT_EQ(outcome.result->body, "arrived");
    // Nothing was in use at the start, so 0 means the one descriptor came back after both hops.
    EXPECT_EQ(processDescriptors().inUse(), 0u);
    EXPECT_EQ(processDescriptors().waiting(), 0u);
}

}  // namespace
}  // namespace qimo

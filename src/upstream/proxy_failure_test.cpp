// Every failure the client can produce, made with the test fakes, read as its type and as the
// lookup's "proxy failure" decision.

#include <unistd.h>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/text_form.hpp"
#include "client/exchange.hpp"
#include "client/exchange_errors.hpp"
#include "client/name_resolver.hpp"
#include "fakes/fakes.hpp"
#include "upstream/isbn_lookup.hpp"

// GCC 12 warns about members left out of a designated initializer even when they have default
// member initializers; the fakes' options and responses below rely on those defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qimo {
namespace {

using namespace std::chrono_literals;
using Stage = ExchangeFailure::Stage;
using FailurePeer = ExchangeFailure::Peer;

// How the lookup decided before it read the type: by markers anywhere in the texts. For every
// failure the client can produce, the typed rule must decide as this did.
bool decidedByMarkers(const ErrorList& errors) {
    // The search is case-sensitive and works on substrings, so "timeout" also matches inside a
    // longer message.
    constexpr std::array<std::string_view, 4> kMarkers = {
        "Proxy Authentication Required", "proxyconnect tcp", "timeout", "connection refused"};
    // One marker in one error is enough, wherever it stands in the list. An empty list gives
    // false.
    for (const Error& error : errors) {
        for (std::string_view marker : kMarkers) {
            if (error.text().find(marker) != std::string::npos) return true;
        }
    }
    return false;
}

// One row of the table: how to bring a failure about and what must be read from it.
struct ProducibleFailure {
    const char* what;
    // A function, so that the request is built when its row runs and not while the table is being
    // filled.
    std::function<ExchangeRequest()> request;
    Stage stage;
    FailurePeer peer;
    // Expected of both isProxyFailure and decidedByMarkers. It doesn't follow from peer: a refused
    // target port counts as a proxy failure, while a proxy that closes at once does not.
    bool proxyFailure;
};

// Holds the fakes that the rows are aimed at, and the resolver file that points name lookups at
// the fake name server.
class ProducibleFailures : public ::testing::Test {
  protected:
    // The members are already constructed when this body runs, so the file path and the target
    // server are ready to use.
    ProducibleFailures() {
        // The stream is a temporary, so the file is written and closed by the end of this
        // statement, before run() needs it. The 30-second wait is far longer than the one-second
        // timeout of the lookup rows, so the resolver giving up is not what ends the "dark.test"
        // row.
        std::ofstream(resolvConf_) << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
        target_.on("/ok", fakes::ScriptedResponse{.body = "ok"});
        target_.on("/stall", fakes::ScriptedResponse{
                                 .body = "never",
                                 .fault = fakes::ScriptedResponse::Fault::StallAfterHeaders});
        target_.on("/cut",
                   fakes::ScriptedResponse{.body = std::string(4096, 'x'),
                                           .fault = fakes::ScriptedResponse::Fault::CloseMidBody});
        target_.on("/big", fakes::ScriptedResponse{.body = std::string(4096, 'x')});
        // The path redirects to itself, so following it never reaches a final answer and the
        // exchange has to stop by its own redirect rule.
        target_.on("/loop",
                   fakes::ScriptedResponse{.status = 302, .headers = {{"Location", "/loop"}}});
    }
    ~ProducibleFailures() override { std::filesystem::remove(resolvConf_); }

    // The exchange on an io_context whose lookups ask the fake name server.
    ExchangeResult run(ExchangeRequest request) const {
        // A new context per call, so no handler or timer of one row carries over into the next.
        boost::asio::io_context io;
        // Done before the exchange is spawned, so that its first lookup already goes to the fake.
        // The file gives only an address; the fake's port comes with dns_.hostPort().
        useResolverConfig(io, resolvConf_.string(), dns_.hostPort());
        ExchangeResult result;
        boost::asio::co_spawn(io, runExchange(std::move(request)),
                              [&result](const std::exception_ptr& thrown, ExchangeResult ended) {
                                  // Rethrown from the handler, the exception leaves io.run() and
                                  // reaches the test, instead of being lost behind a
                                  // default-constructed result.
                                  if (thrown) std::rethrow_exception(thrown);
                                  result = std::move(ended);
                              });
        // Returns once the context has no work left, by which time the handler has filled result.
        // The handler's reference to that local is valid because nothing runs after this call.
        io.run();
        return result;
    }

    fakes::FakeHttpServer target_;
    // Plays two parts: a target with an untrusted certificate, and an https proxy whose own
    // certificate is untrusted. The stage is tls in both, and the peer tells them apart.
    fakes::FakeHttpServer untrusted_{fakes::FakeHttpServer::Options{
        .certificate = fakes::FakeHttpServer::Options::Certificate::untrusted}};
    // The proxy for rows where the failure lies beyond it: a refused, untrusted or stalling
    // target.
    fakes::FakeProxy forward_;
    fakes::FakeProxy refusing_{
        fakes::FakeProxy::Options{.mode = fakes::FakeProxy::Mode::Refuse407}};
    fakes::FakeProxy hanging_{fakes::FakeProxy::Options{.mode = fakes::FakeProxy::Mode::Hang}};
    fakes::FakeProxy closing_{fakes::FakeProxy::Options{.mode = fakes::FakeProxy::Mode::Close}};
    fakes::FakeProxy garbage_{fakes::FakeProxy::Options{.mode = fakes::FakeProxy::Mode::Garbage}};
    // Its two rows expect the connect stage and not deadline, once as the target and once as the
    // proxy.
    fakes::BlackholeListener blackhole_;
    // Rows using this port expect a refused connection, so nothing may listen on it while the test
    // runs.
    const std::uint16_t closed_ = fakes::closedPort();
    // "dark.test" is asked of it and never answered.
    fakes::FakeNameServer dns_{
        {.answers = {}, .missing = {"gone.test"}, .failing = {"broken.test"}}};
    // The process id keeps test processes that run side by side from overwriting or removing each
    // other's file.
    std::filesystem::path resolvConf_ =
        std::filesystem::path(::testing::TempDir()) /
        fmt::format("resolv-{}-producible-failures.conf", ::getpid());
};

TEST_F(ProducibleFailures, EachReadsAsItsTypeAndDecidesAsTheMarkersDid) {
    const std::string https = target_.baseUrl();
    // Makes the request builder for a row. The returned lambda owns its strings and copies them
    // into the request, so it doesn't depend on the arguments still being alive. Without a second
    // argument the proxy is empty and the request goes direct.
    const auto get = [](std::string url, std::string proxy = {}) {
        return [url = std::move(url), proxy = std::move(proxy)] {
            return ExchangeRequest{.url = url, .proxy = proxy, .timeout = 1s};
        };
    };
    // Several rows repeat one fault over another route, because the route changes the reading. A
    // stall on /stall is the target's when direct and the proxy's through forward_. A closed
    // target port is a connect failure when direct, but a proxyAnswer failure, and no proxy
    // failure, through forward_. An untrusted certificate remains the target's either way.
    const ProducibleFailure cases[] = {
        {"refused port", get(fmt::format("http://127.0.0.1:{}/x", closed_)), Stage::connect,
         FailurePeer::target, true},
        {"refused proxy port", get(https + "/ok", fmt::format("http://127.0.0.1:{}", closed_)),
         Stage::connect, FailurePeer::proxy, true},
        {"target refused through the proxy",
         get(fmt::format("https://127.0.0.1:{}/x", closed_), forward_.url()), Stage::proxyAnswer,
         FailurePeer::proxy, false},
        {"proxy 407 to CONNECT", get(https + "/ok", refusing_.url()), Stage::proxyAnswer,
         FailurePeer::proxy, true},
        {"proxy never answers CONNECT", get(https + "/ok", hanging_.url()), Stage::deadline,
         FailurePeer::proxy, true},
        {"proxy closes at once", get(https + "/ok", closing_.url()), Stage::proxyAnswer,
         FailurePeer::proxy, false},
        {"proxy answers garbage", get(https + "/ok", garbage_.url()), Stage::proxyAnswer,
         FailurePeer::proxy, false},
        {"untrusted target", get(untrusted_.baseUrl() + "/x"), Stage::tls, FailurePeer::target,
         false},
        {"untrusted target through the proxy", get(untrusted_.baseUrl() + "/x", forward_.url()),
         Stage::tls, FailurePeer::target, false},
        {"untrusted https proxy", get(https + "/ok", "https://" + untrusted_.hostPort()),
         Stage::tls, FailurePeer::proxy, true},
        {"deadline after the head", get(https + "/stall"), Stage::deadline, FailurePeer::target,
         true},
        {"deadline through the proxy", get(https + "/stall", forward_.url()), Stage::deadline,
         FailurePeer::proxy, true},
        {"body cut short", get(https + "/cut"), Stage::body, FailurePeer::target, false},
        {"body over the limit",
         [&] {
             // The body of /big is 4096 bytes against a limit of 100. The timeout is 5s and not
             // the usual 1s, leaving room for the limit to end the exchange before the deadline
             // does.
             return ExchangeRequest{.url = https + "/big", .timeout = 5s, .maxResponseBytes = 100};
         },
         Stage::limit, FailurePeer::target, false},
        {"head over the limit",
         [&] { return ExchangeRequest{.url = https + "/ok", .timeout = 5s, .maxHeaderBytes = 16}; },
         Stage::limit, FailurePeer::target, false},
        {"connect limit", get(fmt::format("http://{}/x", blackhole_.hostPort())), Stage::connect,
         FailurePeer::target, true},
        {"connect limit of the proxy", get(https + "/ok", "http://" + blackhole_.hostPort()),
         Stage::connect, FailurePeer::proxy, true},
        {"unknown name", get("https://gone.test/x"), Stage::lookup, FailurePeer::target, false},
        {"unknown proxy name", get(https + "/ok", "http://gone.test:3128"), Stage::lookup,
         FailurePeer::proxy, true},
        {"name server misbehaving", get("https://broken.test/x"), Stage::lookup,
         FailurePeer::target, false},
        {"name server silent", get("https://dark.test/x"), Stage::lookup, FailurePeer::target,
         true},
        {"unusable proxy address", get(https + "/ok", "socks5://127.0.0.1:1080"), Stage::setup,
         FailurePeer::proxy, false},
        {"too many redirects", get(https + "/loop"), Stage::redirect, FailurePeer::target, false},
    };
    for (const ProducibleFailure& c : cases) {
        const ExchangeResult result = run(c.request());
        // An ASSERT, because the next line dereferences the failure. It ends the whole test, so
        // later rows don't run, whereas the EXPECT checks below let the loop go on.
        ASSERT_TRUE(result.failure.has_value()) << c.what;
        const ExchangeFailure& failure = *result.failure;
        EXPECT_EQ(failure.stage, c.stage) << c.what << ": " << formatErrorList(result.errors);
        EXPECT_EQ(failure.peer, c.peer) << c.what;
        // The value alone holds what its texts say: worded again from it, they read the same.
        EXPECT_EQ(formatErrorList(result.errors), formatErrorList(failureErrors(failure)))
            << c.what;
        // Both rules are held to the same expected value, so a row passes only if they agree with
        // each other as well as with the table.
        EXPECT_EQ(isProxyFailure(failure), c.proxyFailure)
            << c.what << ": " << formatErrorList(result.errors);
        // This one reads the wording, so rewording an error can fail it while the typed decision
        // above still holds. Dropping "timeout" from a deadline text would do so if no other
        // marker remained.
        EXPECT_EQ(decidedByMarkers(result.errors), c.proxyFailure)
            << c.what << ": " << formatErrorList(result.errors);
    }
}

}  // namespace
}  // namespace qimo

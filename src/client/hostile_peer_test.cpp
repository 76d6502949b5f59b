// Peers that never stop sending. Every byte the client keeps counts against a limit, so each of
// these exchanges ends at its limit with its own error, long before its deadline, and having read
// little more than the limit (the peer could send gigabytes in the time the deadline allows).

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/exchange.hpp"
#include "fakes/endless_peer.hpp"
#include "fakes/fakes.hpp"
#include "support/run_sync.hpp"
#include "support/upstream_errors.hpp"

namespace qimo {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// The first piece, then the same filler for ever.
fakes::EndlessPeer::Pieces thenForEver(std::string first, std::string filler) {
    return [first = std::move(first), filler = std::move(filler)](std::uint64_t n) {
        return n == 0 ? first : filler;
    };
}

std::string repeated(std::string_view text, std::size_t times) {
    std::string out;
    out.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

constexpr std::uint64_t kHeadLimit = 64 * 1024;
const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string kInterim = "HTTP/1.1 100 Continue\r\n\r\n";

TEST(HostilePeer, EveryEndlessReadEndsAtItsLimit) {
    struct Case {
        const char* name;
        bool asProxy;  // the peer answers CONNECT
        fakes::EndlessPeer::Pieces pieces;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a chunk-size line without end", false,
         thenForEver(kChunkedHead + "5;ext=", std::string(16384, 'a')),
         "reading response body: chunk line longer than 4096 bytes"},
        {"a trailer without end", false,
         thenForEver(kChunkedHead + "3\r\nabc\r\n0\r\n",
                     "X-Trailer: " + std::string(4000, 't') + "\r\n"),
         fmt::format("reading response body: response trailer larger than {} bytes", kHeadLimit)},
        {"interim answers without end", false, thenForEver(kInterim, repeated(kInterim, 100)),
         "too many 1xx informational responses"},
        {"a flood of empty fields", false,
         thenForEver("HTTP/1.1 200 OK\r\n", repeated("a:\r\n", 4096)),
         fmt::format("response headers larger than {} bytes", kHeadLimit)},
        {"a reason phrase without end", false,
         thenForEver("HTTP/1.1 200 ", std::string(16384, 'r')),
         fmt::format("response headers larger than {} bytes", kHeadLimit)},
        {"a proxy's answer to CONNECT with a flood of fields", true,
         thenForEver("HTTP/1.1 200 Connection established\r\n", repeated("a:\r\n", 4096)),
         fmt::format("response headers larger than {} bytes", kHeadLimit)},
        {"a proxy's interim answers without end", true,
         thenForEver(kInterim, repeated(kInterim, 100)), "too many 1xx informational responses"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::EndlessPeer peer(c.pieces);
        ExchangeRequest request;
        request.url = c.asProxy ? "https://seller.invalid/x" : "http://" + peer.hostPort() + "/x";
        if (c.asProxy) request.proxy = "http://" + peer.hostPort();
        request.timeout = 30s;
        request.maxHeaderBytes = kHeadLimit;
        const ExchangeResult result = qimo::testing::runSync(runExchange(std::move(request)));
        ASSERT_EQ(result.errors.size(), 1u) << qimo::testing::errorLines(result);
        EXPECT_THAT(result.errors[0].text(), HasSubstr(c.error));
        EXPECT_THAT(result.errors[0].text(), Not(HasSubstr("timeout")));
        // What the peer got out before the client stopped reading: the limit, what the socket
        // buffers hold, and nothing like the gigabytes the deadline would have let in.
        EXPECT_LT(peer.bytesSent(), std::uint64_t{64} << 20);
    }
}

TEST(HostilePeer, TheConnectAnswersHeadLimitIsSmallerThanTheTargets) {
    fakes::EndlessPeer peer(
        thenForEver("HTTP/1.1 200 Connection established\r\n", repeated("a:\r\n", 4096)));
    ExchangeRequest request{.url = "https://seller.invalid/x",
                            .proxy = "http://" + peer.hostPort()};
    const ExchangeResult result = qimo::testing::runSync(runExchange(std::move(request)));
    ASSERT_EQ(result.errors.size(), 1u) << qimo::testing::errorLines(result);
    EXPECT_THAT(result.errors[0].text(), HasSubstr("response headers larger than 65536 bytes"));
}

TEST(HostilePeer, AReasonPhraseReachesTheCallerCutShort) {
    const std::string reason = "Go " + repeated("不", 1000);  // three bytes each
    for (const bool asProxy : {false, true}) {
        SCOPED_TRACE(asProxy ? "a proxy refusing the tunnel" : "the target's answer");
        fakes::EndlessPeer peer([&](std::uint64_t n) {
            return n == 0 ? fmt::format("HTTP/1.1 407 {}\r\nContent-Length: 0\r\n\r\n", reason)
                          : std::string();
        });
        ExchangeRequest request;
        request.url = asProxy ? "https://seller.invalid/x" : "http://" + peer.hostPort() + "/x";
        if (asProxy) request.proxy = "http://" + peer.hostPort();
        const ExchangeResult result = qimo::testing::runSync(runExchange(std::move(request)));
        const std::string& text = asProxy ? result.errors.at(0).text() : result.status;
        // 512 bytes of reason at most, cut between two characters, and marked as cut.
        EXPECT_THAT(text, HasSubstr("407 Go 不不"));
        EXPECT_THAT(text, EndsWith("不…"));
        EXPECT_LT(text.size(), 700u);
    }
}

}  // namespace
}  // namespace qimo

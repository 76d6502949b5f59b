// The drain of the built executable on SIGTERM and SIGINT: requests in flight are answered, new
// connections are refused, idle ones closed, the grace limit abandons what runs too long, and a
// second signal ends the drain at once.

#include <signal.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "e2e/service_fixture.hpp"

namespace qimo::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGoodsTemplate = "/api/goodsTemplate?token=t&itemId=1";

// Puts a seller with a chosen delay behind the service, which leaves time to send a signal while a
// request is still unanswered.
class ShutdownE2E : public ServiceTest {
  protected:
    // The service against a seller that answers after `delay`.
    void startWith(std::chrono::milliseconds delay, const char* grace = nullptr) {
        fakes::ScriptedResponse answer = reply(200, R"({"status":1})");
        answer.delay = delay;
        seller_.on(kTplPath, answer);
        Environment environment = baseEnvironment(freePort());
        environment["QIMO_SELLER_HOST"] = seller_.hostPort();
        // Without a grace the variable stays unset and the service uses its own default, which the
        // first test expects to see logged as 30s.
        if (grace) environment["QIMO_SHUTDOWN_GRACE"] = grace;
        startService(environment);
    }

    // Sends a goods-template request and waits until the seller has it: the request is in flight.
    std::unique_ptr<testhttp::RawConnection> requestInFlight() {
        auto connection = std::make_unique<testhttp::RawConnection>(port_);
        connection->send(testhttp::requestText("GET", kGoodsTemplate));
        // Once the seller has recorded the request, the service must be working on it; a signal
        // sent right after send() could still arrive before the request.
        EXPECT_TRUE(seller_.waitForRequests(1, 30s));
        return connection;
    }

    void signal(int number) { ASSERT_EQ(::kill(service_->pid(), number), 0); }

    fakes::FakeHttpServer seller_;
};

TEST_F(ShutdownE2E, ARequestInFlightIsAnsweredIdleConnectionsCloseNewOnesAreRefusedThenExit0) {
    startWith(1500ms);
    testhttp::RawConnection idle(port_);
    // This request lacks the token and itemId and gets a 400. Its answer is read in full, so the
    // connection is open but idle when the signal comes.
    idle.send(testhttp::requestText("GET", "/api/goodsTemplate"));
    auto cheap = idle.readResponse();
    ASSERT_TRUE(cheap);
    EXPECT_EQ(cheap->status, 400);
    auto busy = requestInFlight();

    signal(SIGTERM);
    // The log line shows that the drain has begun; the checks for closed and refused connections
    // would race with the signal without this wait.
    ASSERT_TRUE(service_->waitForStderr(
        "收到信号 SIGTERM，停止接收新连接，等待 1 个进行中的请求 (最长 30s)"))
        << service_->stderrText();
    EXPECT_TRUE(idle.closedByPeer());
    EXPECT_THROW(testhttp::RawConnection refused(port_), std::runtime_error);

    auto answer = busy->readResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "{\"data\":{\"status\":1},\"success\":true}\n");
    EXPECT_EQ(answer->header("Connection"), "close");

    // waitForExit() also waits for the output streams to close, so the summary line can be looked
    // up directly afterwards.
    std::optional<int> status = service_->waitForExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_NE(service_->stderrText().find("停止完成: 1 个请求已完成, 0 个被放弃, 用时 "),
              std::string::npos)
        << service_->stderrText();
}

TEST_F(ShutdownE2E, WithNothingInFlightSigintExits0AtOnce) {
    startWith(0ms);
    signal(SIGINT);
    std::optional<int> status = service_->waitForExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_NE(service_->stderrText().find("收到信号 SIGINT，停止接收新连接，等待 0 个进行中的请求"),
              std::string::npos);
    EXPECT_NE(service_->stderrText().find("停止完成: 0 个请求已完成, 0 个被放弃"),
              std::string::npos)
        << service_->stderrText();
}

TEST_F(ShutdownE2E, TheGraceLimitOrASecondSignalAbandonsARequestThatRunsTooLong) {
    struct Case {
        const char* name;
        const char* grace;
        bool secondSignal;
        const char* line;  // what the service says besides the counts
    };
    Case cases[] = {
        {"grace of one second", "1", false, "(最长 1s)"},
        {"second signal", "30", true, "再次收到信号 SIGINT，立即停止"},
    };
    for (const Case& c : cases) {
        // Starting again replaces service_ and destroys the previous round's process object. The
        // 20 s delay exceeds the grace of 1 s but not that of 30 s, so in the second case only the
        // second signal can cause the request to be abandoned.
        startWith(20s, c.grace);
        auto busy = requestInFlight();
        signal(SIGTERM);
        ASSERT_TRUE(service_->waitForStderr("停止接收新连接，等待 1 个进行中的请求")) << c.name;
        // Sent only after the drain line was seen, so the service is certain to take it as the
        // second signal.
        if (c.secondSignal) signal(SIGINT);

        std::optional<int> status = service_->waitForExit();
        ASSERT_TRUE(status.has_value()) << c.name;
        EXPECT_EQ(*status, 0) << c.name;
        std::string log = service_->stderrText();
        EXPECT_NE(log.find(c.line), std::string::npos) << c.name << ": " << log;
        EXPECT_NE(log.find("停止完成: 0 个请求已完成, 1 个被放弃"), std::string::npos)
            << c.name << ": " << log;
        EXPECT_FALSE(busy->readResponse()) << c.name << ": abandoned, so no answer";
        // The next round waits for one recorded request again; a leftover from this round could
        // end that wait before the new request is in flight.
        seller_.clearRequests();
    }
}

}  // namespace
}  // namespace qimo::e2e

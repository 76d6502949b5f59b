// Broken and hostile peers through the built executable: each failure becomes the endpoint's 500
// answer, and the service goes on serving.

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "e2e/service_fixture.hpp"
#include "fakes/endless_peer.hpp"

namespace qimo::e2e {
namespace {

constexpr const char* kGoods = "/api/goodsTemplate?token=t&itemId=1";
constexpr const char* kUp = R"({"status":1,"data":"up"})";

class FaultE2E : public ServiceTest {
  protected:
    void start(Environment extra = {}) {
        Environment environment = baseEnvironment(freePort());
        environment["QIMO_SELLER_HOST"] = seller_.hostPort();
        for (auto& [name, value] : extra) environment[name] = value;
        startService(environment);
    }

    // The error text of a 500 answer to target, "" (with a failure) for anything else.
    std::string failureOf(const std::string& target) {
        auto response = get(target);
        EXPECT_TRUE(response) << target;
        if (!response) return "";
        EXPECT_EQ(response->status, 500) << response->body;
        return response->body;
    }

    // A 500 whose error is the goods template's one exchange failing with cause (its URL, with
    // the query the service made, in between).
    void expectSellerExchangeFailure(const std::string& body, std::string_view cause) {
        EXPECT_TRUE(body.starts_with(R"({"error":"请求失败: [Get \"https://)" + seller_.hostPort() +
                                     kTplPath))
            << body;
        EXPECT_TRUE(body.ends_with(fmt::format(R"(\": {}]","success":false}})", cause) + "\n"))
            << body;
    }

    // The service still answers: an upstream answer comes through whole.
    void expectServing() {
        seller_.on(kTplPath, reply(200, kUp));
        auto response = get(kGoods);
        ASSERT_TRUE(response) << "no answer after the fault\n" << service_->stderrText();
        EXPECT_EQ(response->status, 200) << response->body;
        EXPECT_EQ(response->body,
                  std::string(R"({"data":{"data":"up","status":1},"success":true})") + "\n");
    }

    fakes::FakeHttpServer seller_;
};

TEST_F(FaultE2E, ASellerClosingInTheMiddleOfTheBodyGives500AndTheServiceGoesOn) {
    start();
    fakes::ScriptedResponse broken =
        reply(200, R"({"status":1,"data":")" + std::string(4000, 'x') + "\"}");
    broken.fault = fakes::ScriptedResponse::Fault::CloseMidBody;
    seller_.on(kTplPath, broken);

    const std::string body = failureOf(kGoods);
    EXPECT_TRUE(body.starts_with(R"({"error":"请求失败: [)")) << body;
    EXPECT_TRUE(body.ends_with("]\",\"success\":false}\n")) << body;
    // Half a body is never taken for an answer.
    EXPECT_EQ(body.find("解析JSON失败"), std::string::npos) << body;
    expectServing();
}

// Takes the probe's 10 s: the shortest deadline among the service's exchanges.
TEST_F(FaultE2E, APeerStallingAfterItsHeadersIsEndedByTheProbeDeadline) {
    fakes::FakeHttpServer shop;
    fakes::ScriptedResponse stalled = reply(200, "<html>shop</html>");
    stalled.fault = fakes::ScriptedResponse::Fault::StallAfterHeaders;
    shop.on("/", stalled);
    fakes::FakeProxy::Options options;
    options.credentials = std::pair<std::string, std::string>{"user", "pass"};
    options.bindAddress = "127.0.0.2";
    fakes::FakeProxy gateway(options);
    start({{"QIMO_SHOP_HOST", shop.hostPort()},
           {"QIMO_GATEWAY_HOSTS", "127.0.0.2"},
           {"QIMO_GATEWAY_PORT", std::to_string(gateway.port())}});

    const std::string body = failureOf(
        "/api/outGetImageByIsbn?token=t&isbn=9787020002207&proxyType=CALF_ELEPHANT_PROXY"
        "&username=user&password=pass");
    // The only gateway failed its probe, so none is left.
    EXPECT_EQ(body, "{\"error\":\"所有小象代理服务器都不可用\",\"success\":false}\n");
    // The probe got through to the shop, which sent its headers: it was the deadline that ended it.
    EXPECT_EQ(shop.requests("/").size(), 1u);
    expectServing();
}

TEST_F(FaultE2E, AProxyAnsweringConnectWithNonHttpBytesGives500WithTheExchangeError) {
    start();
    fakes::FakeProxy::Options options;
    options.mode = fakes::FakeProxy::Mode::Garbage;
    fakes::FakeProxy proxy(options);

    const std::string body = failureOf(std::string(kGoods) + "&proxy=http://" + proxy.hostPort());
    EXPECT_TRUE(
        body.starts_with(R"({"error":"请求失败: [Get \"https://)" + seller_.hostPort() + kTplPath))
        << body;
    EXPECT_TRUE(body.ends_with("]\",\"success\":false}\n")) << body;
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
    EXPECT_TRUE(seller_.requests().empty());
    expectServing();
}

// Anyone who can reach the public port can name a proxy of their own: its answer to CONNECT, a
// flood of fields that never ends, is read to its small limit and no further.
TEST_F(FaultE2E, AProxyWhoseAnswerToConnectNeverEndsGives500AtItsLimit) {
    start();
    std::string fields;
    for (int i = 0; i < 16384; ++i) fields += "a:\r\n";
    fakes::EndlessPeer proxy([&fields](std::uint64_t n) {
        return n == 0 ? std::string("HTTP/1.1 200 Connection established\r\n") : fields;
    });
    expectSellerExchangeFailure(
        failureOf(std::string(kGoods) + "&proxy=http://" + proxy.hostPort()),
        "response headers larger than 65536 bytes");
    EXPECT_TRUE(seller_.requests().empty());
    expectServing();
}

TEST_F(FaultE2E, AClientLeavingWhileItsRequestWaitsUpstreamDoesNotHurtTheService) {
    start();
    fakes::ScriptedResponse slow = reply(200, kUp);
    slow.delay = std::chrono::milliseconds(1500);
    seller_.on(kTplPath, slow);

    auto leaving = std::make_unique<testhttp::RawConnection>(port_);
    leaving->send(testhttp::requestText("GET", kGoods));
    ASSERT_TRUE(seller_.waitForRequests(1));
    leaving.reset();  // gone while the service still waits for the seller

    // Let the upstream answer arrive for the client that left, then ask again.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_FALSE(service_->waitForExit(std::chrono::seconds(0)).has_value())
        << service_->stderrText();
    expectServing();
}

// Passes once every exchange stops at QIMO_MAX_RESPONSE_BYTES of decoded body.
TEST_F(FaultE2E, AGigabyteOfGzipFromTheSellerStopsAtTheResponseLimit) {
    start({{"QIMO_MAX_RESPONSE_BYTES", "1048576"}});
    fakes::ScriptedResponse bomb = reply(200, "");
    bomb.gzip = true;
    bomb.streamBytes = std::uint64_t{1} << 30;
    seller_.on(kTplPath, bomb);

    expectSellerExchangeFailure(failureOf(kGoods), "response body larger than 1048576 bytes");
    expectServing();
}

}  // namespace
}  // namespace qimo::e2e

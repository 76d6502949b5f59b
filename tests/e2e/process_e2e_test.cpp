// Start-up of the built executable: banner, listening failures and bad settings.

#include <string>

#include "e2e/service_fixture.hpp"

namespace qimo::e2e {
namespace {

// Starts the executable with chosen settings and looks at its printed text, its exit status and
// the addresses it answers on. Where the service should stay up it is started through the fixture;
// where it should end, a ServiceProcess is created directly so that its exit can be awaited. A
// request without parameters serves as the sign of life: its 400 shows that the server is
// answering, with no fake search or proxy to set up.
class ProcessE2E : public ServiceTest {};

TEST_F(ProcessE2E, PrintsTheBannerAndServesOnIpv4AndIpv6) {
    startService(baseEnvironment(freePort()));
    EXPECT_TRUE(service_->waitForStdout("=== 栖墨商品模板API服务 ===\n"));
    // The wait returns once the banner has appeared; this comparison adds that nothing else was
    // printed.
    EXPECT_EQ(service_->stdoutText(), "=== 栖墨商品模板API服务 ===\n");

    testhttp::RawConnection six(port_, "::1");
    six.send(testhttp::requestText("GET", "/api/goodsTemplate"));
    auto response = six.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400);
}

TEST_F(ProcessE2E, AListenAddressBindsThePublicPortThereOnly) {
    Environment environment = baseEnvironment(freePort());
    environment["QIMO_LISTEN_ADDR"] = "127.0.0.1";
    startService(environment);
    auto response = get("/api/goodsTemplate");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400);
    // The same port has just answered over IPv4, so a failing connection to ::1 shows that the
    // address setting limits the listener, not that the service is down.
    EXPECT_THROW(testhttp::RawConnection six(port_, "::1"), std::runtime_error);
}

TEST_F(ProcessE2E, ASecondInstanceOnABusyPortReportsTheFailureAndExits1) {
    Environment environment = baseEnvironment(freePort());
    startService(environment);
    environment["QIMO_PORT"] = std::to_string(port_);  // the port it came up on

    ServiceProcess second(QIMO_API_BINARY, environment);
    std::optional<int> status = second.waitForExit();
    // An empty result means that no exit was seen, so it has to be ruled out before the status is
    // read.
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    // The banner is printed before the port is bound, so it precedes the failure message, and both
    // go to standard output.
    EXPECT_EQ(second.stdoutText(), "=== 栖墨商品模板API服务 ===\n服务器启动失败: listen tcp :" +
                                       environment["QIMO_PORT"] +
                                       ": bind: Address already in use\n");

    // The first one is not disturbed.
    auto response = get("/api/goodsTemplate");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400);
}

TEST_F(ProcessE2E, AnUnusableSettingStopsTheStartWithAMessageNamingIt) {
    struct Case {
        const char* variable;
        const char* value;
    };
    Case cases[] = {
        {"QIMO_PORT", "eighty"},
        {"QIMO_PORT", "70000"},
        {"QIMO_GATEWAY_PORT", "-1"},
        {"QIMO_SIGN_SALT", "12a4"},
        {"QIMO_PROXY_LIST_URL", "ftp://x"},
        {"QIMO_HEADER_TIMEOUT", "never"},
        {"QIMO_API_TOKENS", "short"},
        // More connections than the open-file limit can carry.
        {"QIMO_MAX_CONNECTIONS", "10000000"},
    };
    // Each case changes one variable in an otherwise working environment, so the failure can only
    // come from that value.
    for (const Case& c : cases) {
        std::uint16_t port = freePort();
        Environment environment = baseEnvironment(port);
        environment[c.variable] = c.value;
        ServiceProcess service(QIMO_API_BINARY, environment);
        std::optional<int> status = service.waitForExit();
        ASSERT_TRUE(status.has_value()) << c.variable;
        EXPECT_NE(*status, 0) << c.variable;
        EXPECT_NE(service.stderrText().find(c.variable), std::string::npos)
            << c.variable << ": " << service.stderrText();
        // Settings are checked before the banner is printed. A busy port is noticed later, which
        // is why that test does see the banner.
        EXPECT_EQ(service.stdoutText(), "") << c.variable << ": nothing started";
    }
}

}  // namespace
}  // namespace qimo::e2e

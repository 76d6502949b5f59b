#include "admin/admin_token.hpp"

#include <tuple>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "admin/routes.hpp"

namespace qimo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A kubelet's probe carries no token: with admin tokens set, the health and readiness answers stay
// open (GET or not, as without tokens) while the pages that show figures require one.
TEST(AdminToken, ProbesAreOpenAndEveryOtherPageNeedsTheToken) {
    MetricsRegistry metrics;
    bool accepting = true;
    auto routesWith = [&](const AdminSettings& settings) {
        return requireAdminToken(
            settings,
            adminRoutes(AdminSources{[&] { return accepting; },
                                     [] { return std::vector<StatusProxyRecord>{}; }, &metrics}));
    };
    AdminSettings settings;
    settings.tokens = {"admin-token-0123456789"};
    const RouteTable guarded = routesWith(settings);
    auto status = [&](const char* method, const char* path, const char* authorization) {
        HandlerOutcome outcome = dispatch(guarded, HttpRequest{method, path, "", authorization});
        return std::get<HttpResponse>(outcome).status;
    };
    const std::tuple<const char*, const char*, const char*, int> cases[] = {
        {"GET", "/healthz", "", 200},
        {"GET", "/readyz", "", 200},
        {"GET", "/healthz", "Bearer wrong", 200},  // a stray header does not matter
        {"POST", "/healthz", "", 405},
        {"GET", "/metrics", "", 401},
        {"GET", "/status", "", 401},
        {"GET", "/status.json", "", 401},
        {"GET", "/metrics", "Bearer wrong", 401},
        {"POST", "/metrics", "", 401},  // no method rule before the token
        {"GET", "/metrics", "Bearer admin-token-0123456789", 200},
        {"GET", "/status.json", "Bearer admin-token-0123456789", 200},
        {"GET", "/elsewhere", "", 404},
    };
    for (const auto& [method, path, authorization, expected] : cases) {
        EXPECT_EQ(status(method, path, authorization), expected)
            << method << " " << path << " " << authorization;
    }
    // The open readiness answer still follows the drain.
    accepting = false;
    EXPECT_EQ(status("GET", "/readyz", ""), 503);
    const HttpResponse refused =
        std::get<HttpResponse>(dispatch(guarded, HttpRequest{"GET", "/metrics", "", ""}));
    EXPECT_EQ(refused.body, "unauthorized\n");
    EXPECT_THAT(refused.body, Not(HasSubstr("qimo_")));

    // Without admin tokens (loopback) nothing changes.
    const RouteTable open = routesWith(AdminSettings{});
    EXPECT_EQ(std::get<HttpResponse>(dispatch(open, HttpRequest{"GET", "/metrics", "", ""})).status,
              200);
}

}  // namespace
}  // namespace qimo

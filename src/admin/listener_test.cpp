/*
 * Checks which address texts parseListenAddress takes, and that a host name passes it but stops
 * startAdminListener.
 */
#include "admin/listener.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "admin/admin_settings.hpp"
#include "admin/routes.hpp"

namespace qimo {
namespace {

TEST(AdminListener, ParsesHostAndPort) {
    const std::tuple<const char*, const char*, int> good[] = {
        {"127.0.0.1:8990", "127.0.0.1", 8990},
        {"[::1]:1", "::1", 1},
        {"0.0.0.0:65535", "0.0.0.0", 65535},
    };
    for (const auto& [text, host, port] : good) {
        Result<ListenAddress> address = parseListenAddress(text);
        ASSERT_TRUE(address) << text;
        EXPECT_EQ(address->host, host);
        EXPECT_EQ(address->port, port);
    }
    // The bracket cases fail in different ways: "[::1]" splits at its last colon, which leaves the
    // host "[:", too short for a bracketed address; "[]:80" is too short as well, and "[::1:80"
    // lacks the closing bracket. Ports 0 and 65536 lie just outside the accepted range.
    for (const char* text : {"", "8990", ":8990", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536",
                             "127.0.0.1:80x", "::1:8990", "[::1]", "[]:80", "[::1:80"}) {
        Result<ListenAddress> address = parseListenAddress(text);
        ASSERT_FALSE(address) << text;
        EXPECT_THAT(address.error().text(), ::testing::HasSubstr("QIMO_ADMIN_ADDR")) << text;
    }
}

// The listener binds one numeric address; a name would leave open which addresses it means.
TEST(AdminListener, AHostNameStopsTheStart) {
    RouteTable routes;
    // Parsing accepts the name, so the refusal checked below comes from the start itself.
    Result<ListenAddress> address = parseListenAddress("localhost:8990");
    ASSERT_TRUE(address);
    Result<std::unique_ptr<HttpServer>> server = startAdminListener(*address, routes);
    ASSERT_FALSE(server);
    EXPECT_THAT(server.error().text(), ::testing::HasSubstr("localhost"));
    EXPECT_FALSE(parseListenAddress("127.0.0.1:notaport"));
}

}  // namespace
}  // namespace qimo

/*
 * Checks that withApiAnswers sets the 500 answer and the endpoint labels while keeping what the
 * caller had already configured.
 */
#include "api/public_port.hpp"

#include <gtest/gtest.h>

namespace qimo {
namespace {

TEST(PublicPort, TheServerAnswersAThrowingHandlerWithTheEnvelopeAndLabelsByEndpoint) {
    ServerConfig config;
    config.port = 1234;
    const ServerConfig api = withApiAnswers(config);
    EXPECT_EQ(api.port, 1234);
    EXPECT_EQ(api.internalError.status, 500);
    EXPECT_EQ(api.internalError.contentType, "application/json");
    EXPECT_EQ(api.internalError.body, "{\"error\":\"服务器内部错误\",\"success\":false}\n");
    // Asserted first because the calls below need a label function to be set.
    ASSERT_TRUE(api.endpointLabel);
    EXPECT_EQ(api.endpointLabel("/api/goodsTemplate"), "goodsTemplate");
    EXPECT_EQ(api.endpointLabel("/api/outGetImageByIsbn"), "outGetImageByIsbn");
    // A path outside the endpoint table shares one label.
    EXPECT_EQ(api.endpointLabel("/metrics"), "other");
}

}  // namespace
}  // namespace qimo

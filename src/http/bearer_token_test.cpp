#include "http/bearer_token.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace qimo {
namespace {

TEST(BearerToken, AcceptsOnlyABearerOfAConfiguredToken) {
    const std::vector<std::string> tokens{"alpha-123", "beta-4567890"};
    const std::pair<const char*, bool> cases[] = {
        {"Bearer alpha-123", true},
        {"Bearer beta-4567890", true},
        {"bearer alpha-123", true},    // the scheme is case-insensitive
        {"BEARER  alpha-123", true},   // extra blanks before the token
        {"Bearer alpha-12", false},    // a prefix of a token
        {"Bearer alpha-1234", false},  // a token plus more
        {"Bearer ALPHA-123", false},   // tokens are exact
        {"Bearer ", false},
        {"Bearer", false},
        {"", false},
        {"Basic alpha-123", false},
        {"alpha-123", false},
        {"Bearer alpha-123,beta-4567890", false},
    };
    for (const auto& [header, accepted] : cases) {
        EXPECT_EQ(bearerTokenAccepted(header, tokens), accepted) << '"' << header << '"';
    }
    EXPECT_FALSE(bearerTokenAccepted("Bearer ", {""}));
}

}  // namespace
}  // namespace qimo

#include "upstream/marketplace.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qimo {
namespace {

using testing::Pair;
using testing::UnorderedElementsAre;

TEST(Marketplace, BrowserHeaders) {
    EXPECT_THAT(browserHeaders(),
                UnorderedElementsAre(
                    Pair("User-Agent",
                         "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
                         "Gecko) Chrome/91.0.4472.124 Safari/537.36"),
                    Pair("Accept", "application/json, text/plain, */*"),
                    Pair("Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8")));
}

TEST(Marketplace, HttpsOriginHasNoTrailingSlash) {
    EXPECT_EQ(httpsOrigin("seller.example:8443"), "https://seller.example:8443");
}

}  // namespace
}  // namespace qimo

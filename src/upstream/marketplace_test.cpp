/*
 * Pins what a marketplace request looks like: the exact browser headers, the form of an https
 * origin, and the full ordered header list with and without Origin. The requests are only built
 * and compared, never sent.
 */
#include "upstream/marketplace.hpp"

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qimo {
namespace {

using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// The matcher requires exactly these three headers but accepts them in any order.
TEST(Marketplace, BrowserHeaders) {
    EXPECT_THAT(
        browserHeaders(),
        UnorderedElementsAre(
            Pair("User-Agent",
                 "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
                 "Gecko) Chrome/91.0.4472.124 Safari/537.36"),
            Pair("Accept", "application/json, text/plain, */*"),
            Pair("Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8")));
}

// The port stays in the origin, and a caller that needs a path adds the slash itself.
TEST(Marketplace, HttpsOriginHasNoTrailingSlash) {
    EXPECT_EQ(httpsOrigin("seller.example:8443"), "https://seller.example:8443");
}

// Cookie first, the browser headers, Referer, then Origin only when one is given; the rest of the
// request as asked.
TEST(Marketplace, GetCarriesBrowserHeadersInOrder) {
    for (const std::string origin : {"https://seller.example", ""}) {
        const ExchangeRequest request = marketplaceRequest({
            .url = "https://search.example/list?keyword=1",
            .cookie = "PHPSESSID=tok",
            .referer = "https://item.example/",
            .origin = origin,
            .proxy = "http://u:p@127.0.0.1:3128",
            .timeout = std::chrono::milliseconds(1234),
            .maxResponseBytes = 4096,
        });
        EXPECT_EQ(request.url, "https://search.example/list?keyword=1");
        EXPECT_EQ(request.proxy, "http://u:p@127.0.0.1:3128");
        EXPECT_EQ(request.timeout, std::chrono::milliseconds(1234));
        EXPECT_EQ(request.maxResponseBytes, 4096u);
        // Built up in the order the request must have, then compared as a whole, so a missing,
        // extra or misplaced header fails. That is six headers with an origin and five without.
        Headers expected{{"Cookie", "PHPSESSID=tok"}};
        for (auto& header : browserHeaders()) expected.push_back(header);
        expected.emplace_back("Referer", "https://item.example/");
        if (!origin.empty()) expected.emplace_back("Origin", origin);
        EXPECT_EQ(request.headers, expected) << origin;
    }
}

}  // namespace
}  // namespace qimo

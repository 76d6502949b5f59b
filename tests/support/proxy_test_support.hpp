/*
 * Builds the fake servers' responses and options, the settings that aim a proxy test at those
 * fakes, and the checks made afterwards on log lines and headers. The functions share no state:
 * they work from their arguments alone, and only answerFrontPage changes one, by registering a
 * response on the server passed in. settingsFor starts from the default settings and replaces a
 * few fields, so a test can adjust the returned copy further before using it.
 */
#pragma once

// Shared by the proxy tests: settings pointing at loopback fakes and readers of captured log
// lines and proxy credentials.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "fakes/fakes.hpp"
#include "proxy/proxy_settings.hpp"
#include "upstream/marketplace_settings.hpp"

namespace qimo::testing_support {

inline fakes::ScriptedResponse answer(int status, std::string body = {}) {
    fakes::ScriptedResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

// The fake shop's front page, the target of every probe.
inline void answerFrontPage(fakes::FakeHttpServer& shop, int status = 200) {
    shop.on("/", answer(status, "shop"));
}

inline fakes::FakeHttpServer::Options plainHttp() {
    fakes::FakeHttpServer::Options options;
    options.tls = false;
    return options;
}

inline fakes::FakeProxy::Options proxyOn(
    std::string bindAddress, fakes::FakeProxy::Mode mode = fakes::FakeProxy::Mode::Forward,
    std::uint16_t port = 0) {
    fakes::FakeProxy::Options options;
    options.mode = mode;
    options.bindAddress = std::move(bindAddress);
    options.port = port;
    return options;
}

// What a proxy test's context reads: the marketplace's settings and the proxies'.
struct TestSettings {
    MarketplaceSettings marketplace = defaultMarketplaceSettings();
    ProxySettings proxies = defaultProxySettings();
};

inline TestSettings settingsFor(const fakes::FakeHttpServer& shop) {
    TestSettings settings;
    settings.marketplace.shopHost = shop.hostPort();
    // Cleared so that no gateway host or proxy-list address from the defaults stays in the
    // settings; a test that wants either fills it in on the returned copy.
    settings.proxies.gatewayHosts.clear();
    settings.proxies.proxyListBaseURL.clear();
    settings.proxies.agentId = "7788";
    settings.proxies.signSalt = "1234";
    return settings;
}

// Counts lines equal to the whole of `line`; one with extra text before or after it doesn't count.
inline std::size_t countExact(const fakes::LogCapture& log, std::string_view line) {
    const std::vector<std::string> lines = log.lines();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

inline std::vector<std::string> linesStartingWith(const fakes::LogCapture& log,
                                                  std::string_view prefix) {
    std::vector<std::string> found;
    for (const std::string& line : log.lines()) {
        if (line.starts_with(prefix)) {
            found.push_back(line);
        }
    }
    return found;
}

// "user:password" from a "Basic ..." header value; "" when it isn't one.
inline std::string basicCredentials(std::string_view header) {
    constexpr std::string_view scheme = "Basic ";
    if (!header.starts_with(scheme)) {
        return {};
    }
    const std::string encoded(header.substr(scheme.size()));
    // Base64 turns four characters into at most three bytes, so a buffer as long as the input is
    // big enough.
    std::string decoded(encoded.size(), '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                       reinterpret_cast<const unsigned char*>(encoded.data()),
                                       static_cast<int>(encoded.size()));
    // Negative when the text isn't valid Base64, for example when its length isn't a multiple of
    // four.
    if (length < 0) {
        return {};
    }
    // EVP_DecodeBlock counts the padding bytes as output.
    std::size_t size = static_cast<std::size_t>(length);
    // For "YTpiYw==" the decoder returns 6 and the two '=' bring that to 4, leaving "a:bc". The
    // min keeps the range inside a text shorter than two characters, such as an empty one.
    size -= static_cast<std::size_t>(
        std::count(encoded.end() - std::min<std::size_t>(2, encoded.size()), encoded.end(), '='));
    decoded.resize(size);
    return decoded;
}

}  // namespace qimo::testing_support

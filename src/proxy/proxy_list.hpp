#pragma once

// Proxies listed by the proxy-list service for a client's machine code. A listed proxy that the
// registry remembers as recently healthy is used as it is; otherwise every listed proxy is probed,
// five at a time, and one of those that work is drawn.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "proxy/proxy_context.hpp"
#include "proxy/proxy_settings.hpp"

namespace qimo {

inline constexpr std::chrono::milliseconds kProxyListTimeout{20'000};

// How many probes of one selection may run at once.
inline constexpr std::ptrdiff_t kProbeConcurrency = 5;

// What one probe worker reports: the listed text and the probe's error, if any.
struct proxyResult {
    std::string proxy;
    std::optional<Error> err;
};

// MD5 of signSalt + machineCode + signSalt as 32 lower-case hex digits.
Result<std::string> proxyListSign(const ProxySettings& settings, const std::string& machineCode);

// What the proxy-list service answered: its refusal as an error, or the non-empty lines that
// don't begin with "{", trimmed, in order ("未获取到有效代理" when there is none).
Result<std::vector<std::string>> parseProxyListBody(std::string_view body);

// The listed proxies ("host:port" texts, in the service's order) for the machine code.
boost::asio::awaitable<Result<std::vector<std::string>>> getProxies(const ProxyContext& context,
                                                                    std::string machineCode);

// "http://host:port" of a listed proxy that is known healthy or has just passed its probe.
boost::asio::awaitable<Result<std::string>> buildTailProxyURL(const ProxyContext& context,
                                                              std::string machineCode);

// Probes every listed proxy, one task each on the caller's executor with at most five probing
// at once, and draws one of those that passed once all of them have finished. The executor must
// be run by one thread, as the exchange requires.
boost::asio::awaitable<Result<std::string>> findWorkingTailProxy(const ProxyContext& context,
                                                                 std::vector<std::string> proxies);

}  // namespace qimo

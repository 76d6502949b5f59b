#include "proxy/gateway_proxies.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/query.hpp"
#include "proxy/health_probe.hpp"

namespace qimo {

std::string calfElephantProxyAddress(const ProxySettings& settings, const std::string& username,
                                     const std::string& password, const std::string& server) {
    // Encoded so that "@", ":" or "/" in the account can't be read as part of the address. A
    // space goes as %20, not as the form encoding's "+": user-info decoding keeps "+" as it is, so
    // the gateway would be sent "my+user" for "my user".
    auto encode = [](const std::string& text) {
        std::string encoded;
        for (char c : formEncode(text)) {
            if (c == '+') {
                encoded += "%20";
            } else {
                encoded += c;
            }
        }
        return encoded;
    };
    return fmt::format("http://{}:{}@{}:{}", encode(username), encode(password), server,
                       settings.gatewayPort);
}

std::string randomServer(const ProxyContext& context) {
    return context.random.randomElement(context.proxies.gatewayHosts);
}

boost::asio::awaitable<Result<std::string>> buildCalfElephantProxyURL(const ProxyContext& context,
                                                                      std::string username,
                                                                      std::string password) {
    if (context.proxies.gatewayHosts.empty()) {
        co_return fail("所有小象代理服务器都不可用");
    }
    std::string server = randomServer(context);
    std::string proxyURL = calfElephantProxyAddress(context.proxies, username, password, server);
    const Status probed = co_await checkProxyHealth(context, proxyURL);
    if (context.metrics) context.metrics->probeFinished(ProbeKind::gateway, probed.has_value());
    if (!probed) {
        // The gateway is named by its host alone: the address carries the account's password.
        logf(LogLevel::warn, context.request, "代理 {} 检测失败: {}", server, probed.error());
        co_return co_await tryNextCalfElephantProxy(context, std::move(username),
                                                    std::move(password), std::move(server));
    }
    logf(LogLevel::info, context.request, "使用小象代理: {}", server);
    co_return proxyURL;
}

boost::asio::awaitable<Result<std::string>> tryNextCalfElephantProxy(const ProxyContext& context,
                                                                     std::string username,
                                                                     std::string password,
                                                                     std::string failedServer) {
    std::vector<std::string> availableServers;
    for (const std::string& server : context.proxies.gatewayHosts) {
        if (server != failedServer) {
            availableServers.push_back(server);
        }
    }
    if (availableServers.empty()) {
        co_return fail("所有小象代理服务器都不可用");
    }
    for (const std::string& server : context.random.shuffleServers(availableServers)) {
        std::string proxyURL =
            calfElephantProxyAddress(context.proxies, username, password, server);
        const Status probed = co_await checkProxyHealth(context, proxyURL);
        if (context.metrics) context.metrics->probeFinished(ProbeKind::gateway, probed.has_value());
        if (probed) {
            logf(LogLevel::info, context.request, "切换到可用代理: {}", server);
            co_return proxyURL;
        }
        logf(LogLevel::warn, context.request, "代理 {} 检测失败", server);
    }
    co_return fail("所有可用的小象代理服务器都检测失败");
}

}  // namespace qimo

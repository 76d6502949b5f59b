#include "proxy/health_probe.hpp"

#include <chrono>
#include <utility>

#include "base/log.hpp"
#include "base/text_form.hpp"
#include "client/exchange.hpp"

namespace qimo {

boost::asio::awaitable<Status> checkProxyHealth(const ProxyContext& context, std::string proxyURL) {
    ExchangeRequest request;
    request.url = "https://" + context.marketplace.shopHost + "/";
    request.proxy = proxyURL;
    request.timeout = kProbeTimeout;
    request.maxResponseBytes = context.marketplace.maxResponseBytes;
    request.maxHeaderBytes = context.marketplace.maxHeaderBytes;

    const auto start = std::chrono::steady_clock::now();
    const ExchangeResult result = co_await runExchange(std::move(request));
    if (context.metrics) context.metrics->exchangeFinished(Peer::shop, result.errors);
    // Measured after the exchange so that connecting through the proxy counts too.
    const std::chrono::nanoseconds responseTime = std::chrono::steady_clock::now() - start;

    if (!result.errors.empty()) {
        // A probe that never went out (this process had no descriptor for it) says nothing about
        // the proxy: no record is made for it.
        if (!result.notSent) context.registry.updateProxyHealth(proxyURL, false, responseTime);
        co_return fail("代理连接失败: {}", formatErrorList(result.errors));
    }
    if (result.statusCode == 200) {
        context.registry.updateProxyHealth(proxyURL, true, responseTime);
        logf(LogLevel::debug, context.request, "代理 {} 检测成功, 响应时间: {}",
             getProxyHost(proxyURL), formatDuration(responseTime));
        co_return Status{};
    }
    context.registry.updateProxyHealth(proxyURL, false, responseTime);
    co_return fail("代理响应状态码错误: {}", result.statusCode);
}

}  // namespace qimo

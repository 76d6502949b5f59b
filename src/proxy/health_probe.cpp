#include "proxy/health_probe.hpp"

#include <chrono>

#include "base/log.hpp"
#include "base/text_form.hpp"
#include "proxy/health_registry.hpp"
#include "upstream/exchange.hpp"

namespace qimo {

Status checkProxyHealth(const Settings& settings, const std::string& proxyURL) {
    UpstreamRequest request;
    request.url = "https://" + settings.shopHost + "/";
    request.proxy = proxyURL;
    request.timeout = kProbeTimeout;

    const auto start = std::chrono::steady_clock::now();
    const UpstreamResult result = runExchangeSync(request);
    // Measured after the exchange so that connecting through the proxy counts too.
    const std::chrono::nanoseconds responseTime = std::chrono::steady_clock::now() - start;

    if (!result.errors.empty()) {
        updateProxyHealth(proxyURL, false, responseTime);
        return fail("代理连接失败: {}", formatErrorList(result.errors));
    }
    if (result.statusCode == 200) {
        updateProxyHealth(proxyURL, true, responseTime);
        logf("[DEBUG] 代理 {} 检测成功, 响应时间: {}", getProxyHost(proxyURL),
             formatDuration(responseTime));
        return {};
    }
    updateProxyHealth(proxyURL, false, responseTime);
    return fail("代理响应状态码错误: {}", result.statusCode);
}

}  // namespace qimo

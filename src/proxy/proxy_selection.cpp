#include "proxy/proxy_selection.hpp"

#include "proxy/gateway_proxies.hpp"
#include "proxy/proxy_list.hpp"

namespace qimo {

Result<std::string> proxyTypeManager(const Settings& settings, const std::string& proxyType,
                                     const std::string& username, const std::string& password,
                                     const std::string& machineCode) {
    // Exact and case-sensitive: the client must name the source as documented.
    if (proxyType == TAIL_PROXY) {
        return buildTailProxyURL(settings, machineCode);
    }
    if (proxyType == CALF_ELEPHANT_PROXY) {
        return buildCalfElephantProxyURL(settings, username, password);
    }
    return fail("不支持的代理类型: {}", proxyType);
}

}  // namespace qimo

/*
 * Dispatches a proxy type name to the builder of its source and hands that builder's result back
 * unchanged. The tail source gets only the machine code and the gateway source only the user name
 * and password; another name fails before either is contacted.
 */
#include "proxy/proxy_selection.hpp"

#include <utility>

#include "proxy/gateway_proxies.hpp"
#include "proxy/proxy_list.hpp"

namespace qimo {

bool isProxyType(std::string_view proxyType) {
    return proxyType == TAIL_PROXY || proxyType == CALF_ELEPHANT_PROXY;
}

// The strings are taken by value and live in the coroutine frame, but context is a reference used
// across suspensions, so the caller must keep it alive until the coroutine ends.
boost::asio::awaitable<Result<std::string>> proxyTypeManager(const ProxyContext& context,
                                                             std::string proxyType,
                                                             std::string username,
                                                             std::string password,
                                                             std::string machineCode) {
    // Exact and case-sensitive: the client must name the source as documented.
    if (proxyType == TAIL_PROXY) {
        co_return co_await buildTailProxyURL(context, std::move(machineCode));
    }
    if (proxyType == CALF_ELEPHANT_PROXY) {
        co_return co_await buildCalfElephantProxyURL(context, std::move(username),
                                                     std::move(password));
    }
    co_return fail("不支持的代理类型: {}", proxyType);
}

}  // namespace qimo

#pragma once

// Maps the client's "proxyType" to the proxy source that builds a probed proxy address.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "proxy/proxy_context.hpp"

namespace qimo {

inline constexpr const char* TAIL_PROXY = "TAIL_PROXY";
inline constexpr const char* CALF_ELEPHANT_PROXY = "CALF_ELEPHANT_PROXY";

// Whether proxyType names a proxy source (exactly, as the selection compares it).
bool isProxyType(std::string_view proxyType);

boost::asio::awaitable<Result<std::string>> proxyTypeManager(const ProxyContext& context,
                                                             std::string proxyType,
                                                             std::string username,
                                                             std::string password,
                                                             std::string machineCode);

}  // namespace qimo

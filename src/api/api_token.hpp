#pragma once

// Opt-in access control of the public endpoints: bearer tokens (QIMO_API_TOKENS). Off unless set,
// and then the public API answers exactly as without it. The hosts a client-given proxy may name
// are checked by the goods template itself (client_proxy_allow.hpp).

#include <optional>
#include <string_view>

#include "api/api_settings.hpp"
#include "http/routes.hpp"

namespace qimo {

inline constexpr std::string_view kUnauthorizedMessage = "未授权: 缺少或无效的访问令牌";

// The 401 answer: the usual JSON envelope and "WWW-Authenticate: Bearer".
HttpResponse unauthorizedResponse();

// The 401 answer when tokens are required and authorization does not carry one; nothing
// otherwise (also when no token is configured).
std::optional<HttpResponse> checkApiToken(const ApiSettings& settings,
                                          std::string_view authorization);

// The routes with the token check in front of each: before the method rule and the parameters,
// so a caller without a token learns nothing of them. Unchanged when no token is configured.
// settings must outlive the routes.
RouteTable requireApiToken(const ApiSettings& settings, RouteTable routes);

}  // namespace qimo

#pragma once

// Opt-in access control of the public endpoints: bearer tokens (QIMO_API_TOKENS). Off unless set,
// and then the public API answers exactly as without it. The hosts a client-given proxy may name
// are checked by the goods template itself (client_proxy_allow.hpp).

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/settings.hpp"
#include "service/http_types.hpp"
#include "service/routes.hpp"

namespace qimo {

inline constexpr std::string_view kUnauthorizedMessage = "未授权: 缺少或无效的访问令牌";

// True when authorization is "Bearer <one of tokens>" (scheme in any case). Every token is
// compared, each in constant time over equal lengths, so the timing tells nothing of them.
bool bearerTokenAccepted(std::string_view authorization, const std::vector<std::string>& tokens);

// The 401 answer: the usual JSON envelope and "WWW-Authenticate: Bearer".
HttpResponse unauthorizedResponse();

// The 401 answer when tokens are required and authorization does not carry one; nothing
// otherwise (also when no token is configured).
std::optional<HttpResponse> checkApiToken(const Settings& settings, std::string_view authorization);

// The routes with the token check in front of each: before the method rule and the parameters,
// so a caller without a token learns nothing of them. Unchanged when no token is configured.
// settings must outlive the routes.
RouteTable requireApiToken(const Settings& settings, RouteTable routes);

// The admin paths answered without a token: a kubelet's or a container engine's probe then needs
// no secret in its manifest, and their answers ("ok", "ready", why not ready) show nothing else.
inline constexpr std::array<std::string_view, 2> kOpenAdminPaths = {"/healthz", "/readyz"};

// The admin routes with the same check against QIMO_ADMIN_TOKENS (a plain-text 401), for an admin
// listener that other machines can reach, except the kOpenAdminPaths. Unchanged when no admin
// token is configured.
RouteTable requireAdminToken(const Settings& settings, RouteTable routes);

}  // namespace qimo

/*
 * Puts the bearer-token check in front of the admin routes by handing requireBearerToken the
 * configured tokens, a ready-made 401 answer and the paths left open.
 */
#include "admin/admin_token.hpp"

#include <utility>

#include "http/bearer_token.hpp"

namespace qimo {

RouteTable requireAdminToken(const AdminSettings& settings, RouteTable routes) {
    const HttpResponse refusal{401,
                               std::string(kPlainTextContentType),
                               "unauthorized\n",
                               {{"WWW-Authenticate", "Bearer"}}};
    return requireBearerToken(settings.tokens, std::move(routes), refusal, kOpenAdminPaths);
}

}  // namespace qimo

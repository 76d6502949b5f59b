#include "admin/admin_token.hpp"

#include <utility>

#include "http/bearer_token.hpp"

namespace qimo {

RouteTable requireAdminToken(const Settings& settings, RouteTable routes) {
    const HttpResponse refusal{401,
                               std::string(kPlainTextContentType),
                               "unauthorized\n",
                               {{"WWW-Authenticate", "Bearer"}}};
    return requireBearerToken(settings.adminTokens, std::move(routes), refusal, kOpenAdminPaths);
}

}  // namespace qimo

#include "admin/admin_token.hpp"

#include <utility>

#include "http/bearer_token.hpp"

namespace qimo {

RouteTable requireAdminToken(const Settings& settings, RouteTable routes) {
    const HttpResponse refusal{
        401, "text/plain; charset=utf-8", "unauthorized\n", {{"WWW-Authenticate", "Bearer"}}};
    return requireBearerToken(settings.adminTokens, std::move(routes), refusal, kOpenAdminPaths);
}

}  // namespace qimo

#pragma once

// Opt-in access control of the admin port: bearer tokens (QIMO_ADMIN_TOKENS), for an admin
// listener that other machines can reach. Off unless set.

#include <array>
#include <string_view>

#include "admin/admin_settings.hpp"
#include "http/routes.hpp"

namespace qimo {

// The admin paths answered without a token: a kubelet's or a container engine's probe then needs
// no secret in its manifest, and their answers ("ok", "ready", why not ready) show nothing else.
inline constexpr std::array<std::string_view, 2> kOpenAdminPaths = {"/healthz", "/readyz"};

// The admin routes with the token check (a plain-text 401) in front of each but the
// kOpenAdminPaths. Unchanged when no admin token is configured. settings must outlive the routes.
RouteTable requireAdminToken(const AdminSettings& settings, RouteTable routes);

}  // namespace qimo

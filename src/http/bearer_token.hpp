#pragma once

// Bearer tokens in front of routes: a request without one of the tokens gets the refusal its side
// chooses (the API's JSON 401, the admin port's plain one) and never reaches the route.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/routes.hpp"

namespace qimo {

// True when authorization is "Bearer <one of tokens>" (scheme in any case). Every token is
// compared, each in constant time over equal lengths, so the timing tells nothing of them.
bool bearerTokenAccepted(std::string_view authorization, const std::vector<std::string>& tokens);

// The routes with the token check in front of each but those on the open paths: before anything
// the route checks itself, so a caller without a token learns nothing of it. Unchanged when
// tokens is empty. tokens must outlive the routes.
RouteTable requireBearerToken(const std::vector<std::string>& tokens, RouteTable routes,
                              const HttpResponse& refusal,
                              std::span<const std::string_view> open = {});

}  // namespace qimo

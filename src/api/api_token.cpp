#include "api/api_token.hpp"

#include <utility>

#include "api/envelope.hpp"
#include "http/bearer_token.hpp"

namespace qimo {

HttpResponse unauthorizedResponse() {
    HttpResponse response = jsonResponse(401, failureBody(kUnauthorizedMessage));
    response.headers.emplace_back("WWW-Authenticate", "Bearer");
    return response;
}

std::optional<HttpResponse> checkApiToken(const Settings& settings,
                                          std::string_view authorization) {
    if (settings.apiTokens.empty()) return std::nullopt;
    if (bearerTokenAccepted(authorization, settings.apiTokens)) return std::nullopt;
    return unauthorizedResponse();
}

RouteTable requireApiToken(const Settings& settings, RouteTable routes) {
    return requireBearerToken(settings.apiTokens, std::move(routes), unauthorizedResponse());
}

}  // namespace qimo

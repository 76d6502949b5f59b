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

std::optional<HttpResponse> checkApiToken(const ApiSettings& settings,
                                          std::string_view authorization) {
    if (settings.tokens.empty()) return std::nullopt;
    if (bearerTokenAccepted(authorization, settings.tokens)) return std::nullopt;
    return unauthorizedResponse();
}

RouteTable requireApiToken(const ApiSettings& settings, RouteTable routes) {
    return requireBearerToken(settings.tokens, std::move(routes), unauthorizedResponse());
}

}  // namespace qimo

/*
 * Compares the token of an Authorization value with the configured ones by SHA-256 digest, and
 * wraps route handlers so that this check runs before them.
 */
#include "http/bearer_token.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <boost/beast/core/string.hpp>

namespace qimo {

namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest digestOf(std::string_view text) {
    Digest digest{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    return digest;
}

}  // namespace

bool bearerTokenAccepted(std::string_view authorization, const std::vector<std::string>& tokens) {
    constexpr std::string_view scheme = "bearer ";
    // A value of exactly "Bearer " has the scheme's 7 characters and no token, so it is refused
    // here too.
    if (authorization.size() <= scheme.size() ||
        !boost::beast::iequals(authorization.substr(0, scheme.size()), scheme)) {
        return false;
    }
    std::string_view presented = authorization.substr(scheme.size());
    while (presented.starts_with(' ')) presented.remove_prefix(1);
    // Digests make every comparison the same length, so neither a token's content nor its length
    // shows in the time taken; no early exit, so neither does its position.
    const Digest given = digestOf(presented);
    bool accepted = false;
    for (const std::string& token : tokens) {
        const Digest expected = digestOf(token);
        accepted |= CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
    }
    // "Bearer" followed by several blanks gets past the length check and ends up empty here; it
    // would match an empty configured token, so it is refused whatever the loop found.
    return accepted && !presented.empty();
}

RouteTable requireBearerToken(const std::vector<std::string>& tokens, RouteTable routes,
                              const HttpResponse& refusal, std::span<const std::string_view> open) {
    // With no tokens the check could accept nobody, and wrapping would refuse every request.
    if (tokens.empty()) return routes;
    for (Route& route : routes) {
        if (std::ranges::find(open, route.path) != open.end()) continue;
        // The old handler is moved into the closure before the closure replaces it in the route.
        // refusal is copied because the caller's object may be gone when a request comes; tokens
        // is held by reference and read on each request.
        route.handler = [&tokens, refusal, inner = std::move(route.handler)](
                            const HttpRequest& request) -> HandlerOutcome {
            if (!bearerTokenAccepted(request.authorization, tokens)) return refusal;
            return inner(request);
        };
    }
    return routes;
}

}  // namespace qimo

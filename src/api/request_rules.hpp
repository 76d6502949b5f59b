#pragma once

// What both endpoint handlers do first: the GET-only rule and reading query parameters; and the
// answer to a request whose handler threw.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/query.hpp"
#include "http/handler.hpp"

namespace qimo {

inline constexpr std::string_view kOnlyGetMessage = "只支持GET请求";

// The 405 answer when the method is anything but exactly "GET" (HEAD included); nothing otherwise.
std::optional<HttpResponse> checkGetOnly(const HttpRequest& request);

// The named query parameters of the request, in the order asked: each the first occurrence of
// exactly that name (case-sensitive), decoded and untrimmed; "" when absent.
//     auto [token, itemId] = queryParameters(request, {"token", "itemId"});
template <std::size_t N>
std::array<std::string, N> queryParameters(const HttpRequest& request,
                                           const std::string_view (&names)[N]) {
    QueryPairs pairs = parseQuery(request.query);
    std::array<std::string, N> values;
    for (std::size_t i = 0; i < N; ++i) values[i] = queryValue(pairs, names[i]);
    return values;
}

// The answer to a handler that threw: a 500 envelope with a generic text (the exception's own
// text may carry anything, so it is not shown).
HttpResponse internalErrorResponse();

}  // namespace qimo

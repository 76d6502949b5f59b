#pragma once

// The front's handler contract: the request a handler is given and the answer it returns, at once
// or as deferred work, free of any HTTP library.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/log.hpp"

namespace qimo {

struct HttpRequest {
    std::string method;           // as received, e.g. "GET"
    std::string path;             // the target before "?"
    std::string query;            // the raw text after "?", without it
    std::string authorization{};  // the Authorization header as received; empty when absent
    // The request's id (the client's X-Request-Id when it is a sane token, else a new one) and
    // its endpoint's label, for every log line the request causes.
    RequestTag tag{};
};

struct HttpResponse {
    int status = 200;
    std::string contentType;
    std::string body;
    // Extra header lines written after the usual ones (e.g. "WWW-Authenticate", "Cache-Control").
    std::vector<std::pair<std::string, std::string>> headers{};
};

inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kPlainTextContentType = "text/plain; charset=utf-8";

// An answer with a JSON body.
inline HttpResponse jsonResponse(int status, std::string body) {
    return HttpResponse{status, std::string(kJsonContentType), std::move(body)};
}

// A handler answers at once (cheap answers, written on the I/O thread) or returns the work that
// makes upstream exchanges as a coroutine; the server runs it on the connection's I/O thread and
// writes its answer when it completes.
using DeferredWork = boost::asio::awaitable<HttpResponse>;
using HandlerOutcome = std::variant<HttpResponse, DeferredWork>;
using Handler = std::function<HandlerOutcome(const HttpRequest&)>;

}  // namespace qimo

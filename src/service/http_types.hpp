#pragma once

// The server's view of a request and an answer, free of any HTTP library.

#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qimo {

struct HttpRequest {
    std::string method;  // as received, e.g. "GET"
    std::string path;    // the target before "?"
    std::string query;   // the raw text after "?", without it
    std::string authorization{};  // the Authorization header as received; empty when absent
};

struct HttpResponse {
    int status = 200;
    std::string contentType;
    std::string body;
    // Extra header lines written after the usual ones (e.g. "WWW-Authenticate", "Cache-Control").
    std::vector<std::pair<std::string, std::string>> headers{};
};

// A handler answers at once (cheap answers, written on the I/O thread) or returns the work that
// makes upstream exchanges; the server runs that on a thread of its own.
using DeferredWork = std::function<HttpResponse()>;
using HandlerOutcome = std::variant<HttpResponse, DeferredWork>;
using Handler = std::function<HandlerOutcome(const HttpRequest&)>;

}  // namespace qimo

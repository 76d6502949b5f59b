#pragma once

// The request target of a request line split into the decoded path and the raw query.

#include <optional>
#include <string>
#include <string_view>

namespace qimo {

struct RequestTarget {
    std::string path;   // percent-decoded
    std::string query;  // raw, without "?"; decoding is the query parser's job
};

// Accepts origin form ("/a/b?x=1"), absolute form ("http://host/a?x=1", path "/" when it has
// none) and "*". Nothing when the target is neither, or its path holds a malformed escape.
std::optional<RequestTarget> splitTarget(std::string_view target);

}  // namespace qimo

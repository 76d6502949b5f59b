/*
 * Answers questions about a recorded request's headers by a linear, case-insensitive scan of the
 * list.
 */
#include "fakes/fakes.hpp"

#include <strings.h>

namespace qimo::fakes {

namespace {

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// The first match wins; "" means absent or empty, which headerCount tells apart.
std::string RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (sameName(n, name)) return v;
    }
    return {};
}

std::size_t RecordedRequest::headerCount(std::string_view name) const {
    std::size_t count = 0;
    for (const auto& [n, v] : headers) {
        if (sameName(n, name)) ++count;
    }
    return count;
}

}  // namespace qimo::fakes

/*
 * Splits a target by cutting off any scheme and authority first, then dividing at the first "?",
 * and decoding only the path.
 */
#include "http/request_target.hpp"

#include "base/ascii_case.hpp"
#include "base/query.hpp"

namespace qimo {

std::optional<RequestTarget> splitTarget(std::string_view target) {
    if (target == "*") return RequestTarget{"*", ""};

    std::string_view rest = target;
    if (startsWithAsciiNoCase(rest, "http://") || startsWithAsciiNoCase(rest, "https://")) {
        rest.remove_prefix(rest.find("://") + 3);
        std::size_t pathStart = rest.find_first_of("/?");
        if (pathStart == 0 || rest.empty()) return std::nullopt;  // no authority
        rest = pathStart == std::string_view::npos ? std::string_view{} : rest.substr(pathStart);
        if (rest.empty() || rest.front() == '?') {
            // "http://host" and "http://host?x" name the root.
            std::string_view query = rest.empty() ? rest : rest.substr(1);
            return RequestTarget{"/", std::string(query)};
        }
    } else if (rest.empty() || rest.front() != '/') {
        return std::nullopt;
    }

    std::size_t question = rest.find('?');
    // Without a "?" the position is npos, and substr then takes the whole rest.
    std::string_view rawPath = rest.substr(0, question);
    std::string_view query =
        question == std::string_view::npos ? std::string_view{} : rest.substr(question + 1);
    // Decoding follows the split, so an escaped "%3F" stays in the path instead of starting a
    // query.
    auto path = percentDecode(rawPath);
    if (!path) return std::nullopt;
    return RequestTarget{std::move(*path), std::string(query)};
}

}  // namespace qimo

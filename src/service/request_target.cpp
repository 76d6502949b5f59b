#include "service/request_target.hpp"

#include <cctype>

namespace qimo {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> decodePath(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            out += raw[i];
            continue;
        }
        // Both digits must lie inside the text: in "%41" the last index is 2 and the size 3, which
        // passes, while "%4" has size 2 and is refused.
        if (i + 2 >= raw.size()) return std::nullopt;
        int high = hexValue(raw[i + 1]);
        int low = hexValue(raw[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // "%2F" gives 2 * 16 + 15 = 47, a slash. The result is not decoded again, so "%252F" comes
        // out as "%2F".
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        // Only text is lowered, so prefix must be given in lower case. The cast matters because
        // std::tolower is undefined for negative char values.
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

}  // namespace

std::optional<RequestTarget> splitTarget(std::string_view target) {
    if (target == "*") return RequestTarget{"*", ""};

    std::string_view rest = target;
    if (startsWithNoCase(rest, "http://") || startsWithNoCase(rest, "https://")) {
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

    // The query is cut off before the path is decoded, so "%3F" becomes a question mark within the
    // path and starts no query. The first "?" decides: "/a?b?c" has the query "b?c".
    std::size_t question = rest.find('?');
    std::string_view rawPath = rest.substr(0, question);
    std::string_view query =
        question == std::string_view::npos ? std::string_view{} : rest.substr(question + 1);
    auto path = decodePath(rawPath);
    if (!path) return std::nullopt;
    return RequestTarget{std::move(*path), std::string(query)};
}

}  // namespace qimo

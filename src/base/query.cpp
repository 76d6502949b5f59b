/*
 * Decodes query strings into name/value pairs and encodes pairs back into form encoding.
 * Re-encoding runs the whole path: parse, sort by name, then encode each side again, so different
 * spellings of one query come out alike. Broken pairs are lost during parsing and do not reach the
 * output.
 */
#include "base/query.hpp"

#include <algorithm>
#include <optional>

namespace qimo {

namespace {

// Gives 0 to 15, or -1 for a character that is no hex digit; percentDecode relies on the negative
// value to reject an escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isUnreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text, bool plusAsSpace) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // In "%4" the index 2 equals the size, so it is refused; "%41" has size 3 and passes.
            if (i + 2 >= text.size()) return std::nullopt;  // fewer than two digits follow
            int hi = hexValue(text[i + 1]);
            int lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // %E4 gives 14 * 16 + 4 = 228, one raw byte; whether the bytes form valid UTF-8 is not
            // checked.
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plusAsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

QueryPairs parseQuery(std::string_view query) {
    QueryPairs pairs;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        // Tested before decoding, so a ";" written as %3B is kept as part of the name or value.
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        // Only the first "=" splits: "a=b=c" gives "a" and "b=c". With none, the whole pair is the
        // name and the value is empty.
        auto eq = pair.find('=');
        auto name = percentDecode(pair.substr(0, eq), true);
        auto value = percentDecode(
            eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
        if (!name || !value) continue;
        pairs.emplace_back(std::move(*name), std::move(*value));
    }
    return pairs;
}

std::string queryValue(const QueryPairs& pairs, std::string_view name) {
    for (const auto& [n, v] : pairs) {
        if (n == name) return v;
    }
    return {};
}

std::string formEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // A plain char may be signed; without the cast, a byte above 127 could give a negative
        // index into kHex.
        auto c = static_cast<unsigned char>(ch);
        if (isUnreserved(c)) {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::string reencodeQuery(std::string_view query) {
    QueryPairs pairs = parseQuery(query);
    // Stable, so repeated names keep their order: "b=2&a=1&b=1" becomes "a=1&b=2&b=1".
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        out += formEncode(name);
        out += '=';
        out += formEncode(value);
    }
    return out;
}

}  // namespace qimo

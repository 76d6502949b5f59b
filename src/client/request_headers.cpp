#include "client/request_headers.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/ascii_case.hpp"
#include "base/trim.hpp"

namespace qimo {

namespace {

bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), isTokenChar);
}

// Cookie pairs are separated by blanks and tabs only.
std::string_view trim(std::string_view text) { return trimSpace(text, " \t"); }

}  // namespace

std::string canonicalHeaderName(std::string_view name) {
    if (!isToken(name)) return std::string(name);
    std::string out(name);
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (!upper) c = asciiLower(c);
        upper = c == '-';
    }
    return out;
}

Result<RequestHeaders> buildRequestHeaders(const Headers& caller) {
    Headers merged{{"Content-Type", "application/json"}};
    for (const auto& [rawName, value] : caller) {
        if (!isToken(rawName)) {
            return fail("invalid header name \"{}\"", rawName);
        }
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            // The value itself is not repeated: it may be a session cookie.
            return fail("invalid value for header \"{}\": contains CR, LF or NUL",
                        canonicalHeaderName(rawName));
        }
        std::string name = canonicalHeaderName(rawName);
        auto same = std::find_if(merged.begin(), merged.end(),
                                 [&](const auto& pair) { return pair.first == name; });
        if (same != merged.end()) {
            same->second = value;
        } else {
            merged.emplace_back(std::move(name), value);
        }
    }

    RequestHeaders out;
    bool hasUserAgent = false;
    for (const auto& [name, value] : merged) {
        if (name == "Cookie") {
            out.cookie = value;
            continue;
        }
        if (name == "Connection") continue;  // every exchange closes its connection
        hasUserAgent = hasUserAgent || name == "User-Agent";
        out.lines.push_back(fmt::format("{}: {}", name, value));
    }
    if (!hasUserAgent) out.lines.push_back(fmt::format("User-Agent: {}", kDefaultUserAgent));
    out.lines.emplace_back("Connection: close");
    return out;
}

CallerCookies CallerCookies::parse(std::string_view cookieHeader) {
    CallerCookies cookies;
    while (!cookieHeader.empty()) {
        auto semicolon = cookieHeader.find(';');
        std::string_view pair = trim(cookieHeader.substr(0, semicolon));
        cookieHeader = semicolon == std::string_view::npos ? std::string_view{}
                                                           : cookieHeader.substr(semicolon + 1);
        if (!pair.empty()) cookies.pairs.emplace_back(pair);
    }
    return cookies;
}

void CallerCookies::forget(std::string_view name) {
    std::erase_if(pairs, [&](const std::string& pair) {
        return trim(std::string_view(pair).substr(0, pair.find('='))) == name;
    });
}

std::string CallerCookies::line() const {
    std::string out;
    for (const auto& pair : pairs) {
        if (!out.empty()) out += "; ";
        out += pair;
    }
    return out;
}

std::string_view setCookieName(std::string_view setCookieValue) {
    std::string_view first = setCookieValue.substr(0, setCookieValue.find(';'));
    return trim(first.substr(0, first.find('=')));
}

}  // namespace qimo

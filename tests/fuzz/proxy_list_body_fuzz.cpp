// The proxy-list service's body: a refusal object or one proxy per line.

#include "harness.hpp"
#include "proxy/proxy_list.hpp"

namespace qimo::fuzz {

namespace {

// Plain comparisons take any byte; std::isspace would need a cast to unsigned char first, since a
// char above 0x7F can be negative.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

void fuzzOne(std::string_view input) {
    const Result<std::vector<std::string>> proxies = parseProxyListBody(input);
    if (!proxies) {
        fuzzCheck(!proxies.error().text().empty(), "a refusal without a message");
        return;
    }
    fuzzCheck(!proxies->empty(), "an accepted list without a proxy");
    std::size_t total = 0;
    for (const std::string& line : *proxies) {
        // Must come before the next check: front() and back() are undefined on an empty string,
        // and fuzzCheck aborts here first.
        fuzzCheck(!line.empty(), "an empty listed proxy");
        fuzzCheck(!isSpace(line.front()) && !isSpace(line.back()), "a listed proxy is not trimmed");
        fuzzCheck(line.front() != '{', "a JSON line listed as a proxy");
        fuzzCheck(line.find('\n') == std::string::npos, "a listed proxy spans lines");
        total += line.size();
    }
    // Catches text added or repeated: "a:1" and "b:2", each with its newline, are 8 bytes and
    // total 6.
    fuzzCheck(total <= input.size(), "the list holds more text than the body");
}

}  // namespace qimo::fuzz

/*
 * Turns the text of settings into checked values: ports, hosts, numbers, lists, durations and
 * tokens. The small parsers report bad input by an empty optional or false and leave the wording
 * to their caller, while token loading and file reading return a full error message. Token loading
 * builds on the others: it takes its entries from a comma-separated list or from the lines of a
 * file and puts each through the same checks.
 */
#include "base/setting_values.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/host_form.hpp"
#include "base/trim.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace qimo {

std::optional<std::uint16_t> parsePort(std::string_view text) {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end pointer must reach the end of the text, so "80x" fails. "65536" fits in unsigned and
    // is stopped by the range check before the cast could wrap it to 0.
    if (ec != std::errc{} || ptr != text.data() + text.size() || value == 0 || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

bool isDigits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Checks only which characters occur, not that the name or address is well formed. An IPv6 address
// needs its brackets, since ":" is refused outside them.
bool isHostName(std::string_view host) {
    if (host.empty()) return false;
    if (host.front() == '[') {
        return host.size() > 2 && host.back() == ']' &&
               host.substr(1, host.size() - 2).find_first_not_of("0123456789abcdefABCDEF:.") ==
                   std::string_view::npos;
    }
    return host.find_first_not_of(
               "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") ==
           std::string_view::npos;
}

bool isHostPort(std::string_view text) {
    auto colon = text.rfind(':');
    // In "[::1]" the last colon is inside the brackets and follows another colon, so the whole
    // text is the host. In "[::1]:80" it follows "]", so a port is split off.
    if (colon != std::string_view::npos && (text.front() != '[' || text[colon - 1] == ']')) {
        return isHostName(text.substr(0, colon)) && parsePort(text.substr(colon + 1)).has_value();
    }
    return isHostName(text);
}

std::string trimSpaces(std::string_view text) { return std::string(trimSpace(text, " \t\r")); }

std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// Empty entries vanish after trimming: "a, ,b" split at "," gives "a" and "b", and an empty text
// gives an empty list.
std::vector<std::string> splitList(std::string_view text, std::string_view separators) {
    std::vector<std::string> entries;
    while (true) {
        auto end = text.find_first_of(separators);
        std::string entry = trimSpaces(text.substr(0, end));
        if (!entry.empty()) entries.push_back(std::move(entry));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return entries;
}

std::optional<std::chrono::milliseconds> parseSeconds(std::string_view text,
                                                      std::chrono::milliseconds most) {
    auto dot = text.find('.');
    std::string_view whole = text.substr(0, dot);
    std::string_view fraction =
        dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    // At most six digits, so stoll cannot throw and the multiplication by 1000 cannot overflow.
    if (whole.empty() || !isDigits(whole) || whole.size() > 6) return std::nullopt;
    if (dot != std::string_view::npos && (fraction.empty() || !isDigits(fraction)))
        return std::nullopt;
    std::int64_t ms = std::stoll(std::string(whole)) * 1000;
    std::int64_t scale = 100;
    // Adds tenths, hundredths and thousandths: "1.25" gives 1000 + 200 + 50 = 1250 ms. Further
    // digits are dropped, so "0.0009" comes to 0 and is refused below.
    for (std::size_t i = 0; i < fraction.size() && i < 3; ++i, scale /= 10)
        ms += (fraction[i] - '0') * scale;
    if (ms <= 0 || ms > most.count()) return std::nullopt;
    return std::chrono::milliseconds(ms);
}

namespace {

bool hasWhiteSpace(std::string_view text) {
    return text.find_first_of(" \t\r\n\v\f") != std::string_view::npos;
}

}  // namespace

Result<std::vector<std::string>> loadTokens(const SettingDeclaration& setting,
                                            std::string_view value, const Environment& env) {
    const char* name = setting.name;
    std::vector<std::string> tokens;
    // Shared by both sources. Its messages give the position of a bad token but not its text.
    auto take = [&](std::string_view entry, std::string_view where, std::size_t number) -> Status {
        if (hasWhiteSpace(entry))
            return fail("{}: the token of {} {} holds white space", name, where, number);
        if (entry.size() < kMinTokenBytes) {
            return fail("{}: the token of {} {} is shorter than {} bytes", name, where, number,
                        kMinTokenBytes);
        }
        tokens.emplace_back(entry);
        return {};
    };
    if (value.starts_with('@')) {
        Result<std::string> text = env.readFile(std::string(value.substr(1)));
        // The message names the file, never its content.
        if (!text) return fail("{}: {}", name, text.error().text());
        std::string_view rest = *text;
        // Blank and "#" lines are counted too, so the number in a message matches the line in the
        // file.
        for (std::size_t line = 1;; ++line) {
            auto newline = rest.find('\n');
            std::string_view entry = trimSpace(rest.substr(0, newline), " \t\r");
            rest =
                newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
            if (!entry.empty() && !entry.starts_with('#')) {
                if (Status taken = take(entry, "line", line); !taken)
                    return std::unexpected(taken.error());
            }
            if (newline == std::string_view::npos) break;
        }
    } else {
        std::size_t number = 0;
        // splitList has already removed empty entries, so in "a,,b" the token b is entry 2.
        for (const std::string& entry : splitList(value, ",")) {
            if (Status taken = take(entry, "entry", ++number); !taken)
                return std::unexpected(taken.error());
        }
    }
    // Never echo the value: it is a secret.
    if (tokens.empty())
        return fail("{}: no token in it: expected comma-separated tokens or @FILE", name);
    return tokens;
}

bool isLoopbackAddress(std::string_view host) {
    const std::string text(hostWithoutBrackets(host));
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // A mapped address keeps its IPv4 part in bytes 12 to 15, so byte 12 is the 127 of
    // ::ffff:127.0.0.1.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

Result<std::string> readTextFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    // NOLINTNEXTLINE(concurrency-mt-unsafe): settings are read at start, before any thread.
    if (!file) return fail("open {}: {}", path, std::strerror(errno));
    std::ostringstream text;
    // An empty file sets the fail bit on text, not the bad bit on file, so it passes the check
    // below and gives an empty string.
    text << file.rdbuf();
    // NOLINTNEXTLINE(concurrency-mt-unsafe): settings are read at start, before any thread.
    if (file.bad()) return fail("read {}: {}", path, std::strerror(errno));
    return text.str();
}

}  // namespace qimo

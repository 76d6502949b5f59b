#pragma once

// The forms setting values take (ports, host:port, seconds, lists, tokens), parsed the same way
// for every room that reads one.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/setting.hpp"

namespace qimo {

// 1 to 65535.
std::optional<std::uint16_t> parsePort(std::string_view text);
// Decimal digits only, at least one.
bool isDigits(std::string_view text);
// A DNS name or IPv4 address, or an IPv6 address in brackets.
bool isHostName(std::string_view host);
// host or host:port
bool isHostPort(std::string_view text);
// A whole decimal number, nothing else around it.
std::optional<std::uint64_t> parseUnsigned(std::string_view text);
// Seconds with an optional fraction ("30", "0.5"), to the millisecond; more than zero, at most
// `most` (the setting's range, up to 999,999 s).
std::optional<std::chrono::milliseconds> parseSeconds(std::string_view text,
                                                      std::chrono::milliseconds most);
// Blanks, tabs and a CR left over from a file written with CRLF line ends, trimmed.
std::string trimSpaces(std::string_view text);
// The non-empty, trimmed entries of a list split at any of separators.
std::vector<std::string> splitList(std::string_view text, std::string_view separators);

// Bearer tokens are at least this long and hold no white space.
inline constexpr std::size_t kMinTokenBytes = 16;

// Tokens from a comma-separated value or, for "@FILE", from a file of one token a line, where
// blank lines and lines starting with "#" are skipped. A token holding white space, or shorter
// than kMinTokenBytes, is refused. Messages name the entry, never a token.
Result<std::vector<std::string>> loadTokens(const SettingDeclaration& setting,
                                            std::string_view value, const Environment& env);

// Whether the address text (brackets allowed) is a loopback address: 127.0.0.0/8 or ::1.
bool isLoopbackAddress(std::string_view host);

// The whole text of a file, or an error naming it.
Result<std::string> readTextFile(const std::string& path);

}  // namespace qimo

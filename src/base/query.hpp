#pragma once

// Query strings: one parser serves the server's parameter reading and the exchange's re-encoding.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qimo {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Decodes %XX escapes (and "+" as a space when plusAsSpace); nullopt on a malformed escape.
std::optional<std::string> percentDecode(std::string_view text, bool plusAsSpace = false);

// Splits at "&" into decoded name/value pairs in order. Empty pairs, pairs holding ";" and
// pairs with a malformed percent escape are dropped; "+" decodes to a space.
QueryPairs parseQuery(std::string_view query);

// The first value of name (exact, case-sensitive), or "" when absent.
std::string queryValue(const QueryPairs& pairs, std::string_view name);

// Form encoding: letters, digits and "-_.~" unchanged, space as "+", other bytes as %XX.
std::string formEncode(std::string_view text);

// The query as it is sent: pairs sorted by name (stable), each side form-encoded, joined by "&".
std::string reencodeQuery(std::string_view query);

}  // namespace qimo

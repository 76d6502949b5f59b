#pragma once

// The key under which lookups under way are shared: a SHA-256 digest of the values that make one
// lookup, each preceded by its length (so ("ab", "c") and ("a", "bc") differ). The values carry a
// gateway password and a session token; the digest keeps them out of the map of lookups, where
// they would otherwise stay in the clear for as long as a lookup runs.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qimo {

// The 32-byte digest, or none when the digest cannot be made (the lookup is then not shared).
std::optional<std::string> isbnFlightKey(std::span<const std::string_view> values);

}  // namespace qimo

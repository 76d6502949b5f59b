#pragma once

// Plain text forms of values as they appear inside messages and log lines.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace qimo {

// "[" + texts joined by single spaces + "]"; "[]" when empty.
std::string formatErrorList(const ErrorList& errors);
std::string formatTextList(const std::vector<std::string>& texts);

// 0s, 850ns, 350.5µs, 1.234567ms, 1.5s, 2m3.5s, 1h0m0s.
std::string formatDuration(std::chrono::nanoseconds d);

// A double in the plain form used in messages: shortest round-trip digits, exponent form
// (sign and at least two digits) when the decimal exponent is below -4 or at least 6:
// 123456, 0.0001, 1e+06, 1.234567e+06, 1e-05.
std::string formatNumber(double value);

// The key/value form of a generic JSON value: objects as "map[k:v k:v]" (keys ascending),
// arrays as "[a b]", null as "<nil>", texts unquoted.
std::string formatPlusV(const nlohmann::json& value);

}  // namespace qimo

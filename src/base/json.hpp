#pragma once

// JSON in and out. Documents are nlohmann::json; reading cleans the input first, writing follows
// the service's own rules (keys ascending, HTML-safe escapes, shortest numbers).

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace qimo {

using Json = nlohmann::json;

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string sanitizeUtf8(std::string_view text);

// Parses one JSON document: invalid UTF-8 reads as U+FFFD, duplicate keys keep the last value,
// nesting deeper than 10,000 levels is an error. The error text is the reader's message.
Result<Json> parseJson(std::string_view text);

// Appends a JSON string literal: "<", ">", "&" as \u003c \u003e \u0026, U+2028/U+2029 escaped,
// control characters as \u00XX except \n \r \t; other non-ASCII as UTF-8.
void appendJsonString(std::string& out, std::string_view text);

// Appends a number in the shortest round-trip form; exponent form outside 1e-6 <= |x| < 1e21.
void appendJsonNumber(std::string& out, double value);

// Appends a generic value: object keys ascending by byte at every level, every number as a double.
void appendJson(std::string& out, const Json& value);

// The whole document as one text (no trailing newline).
std::string writeJson(const Json& value);

}  // namespace qimo

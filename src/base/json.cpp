/*
 * Reads JSON through nlohmann and writes it with its own rules. On the way in, text passes a depth
 * check, then UTF-8 repair, then the parser, whose exceptions become error values. On the way out,
 * a visitor driven by walkJson appends each piece to one string, with strings and keys sharing one
 * escaper and numbers going through the double formatter. The append functions add to what the
 * string already holds, so they can be chained.
 */
#include "base/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "base/json_walk.hpp"
#include "base/utf8.hpp"

namespace qimo {

namespace {

// Exactly this many levels pass; one more is refused.
constexpr std::size_t kMaxDepth = 10'000;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Deepest nesting of arrays and objects, counting only brackets outside strings.
std::size_t nestingDepth(std::string_view text) {
    std::size_t depth = 0, deepest = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\') {
                // Skips the escaped character, so the quote in \" does not end the string.
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A closer with nothing open is ignored, as the unsigned depth would wrap; the parser
            // is left to reject the text.
            --depth;
        }
    }
    return deepest;
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest is the useful part.
std::string readerMessage(const char* what) {
    std::string_view text(what);
    // Text without the bracketed tag is returned whole.
    if (!text.empty() && text.front() == '[') {
        auto end = text.find("] ");
        if (end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return std::string(text);
}

}  // namespace

std::string sanitizeUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = utf8SequenceLength(text, i);
        if (n == 0) {
            out += kReplacement;
            // Advances a single byte, so each bad byte gets its own U+FFFD and reading resumes at
            // the very next one.
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

Result<Json> parseJson(std::string_view text) {
    // Runs before parsing, so an overly deep text never reaches the parser. It only counts
    // brackets; whether they match is not checked here.
    if (nestingDepth(text) > kMaxDepth) {
        return fail("exceeded max depth of {} nesting levels", kMaxDepth);
    }
    try {
        // The parser throws on bad input; the catch below turns that into a failed Result, so
        // callers see no exception from it.
        return Json::parse(sanitizeUtf8(text));
    } catch (const Json::exception& e) {
        return fail(readerMessage(e.what()));
    }
}

void appendJsonString(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Bytes from 0x80 up are handled as whole sequences; the switch further down sees ASCII
        // only.
        if (c >= 0x80) {
            std::size_t n = utf8SequenceLength(text, i);
            if (n == 0) {
                out += kReplacement;
                ++i;
                continue;
            }
            // U+2028 and U+2029 end lines in JavaScript.
            if (n == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
                // The two are E2 80 A8 and E2 80 A9; masking with 0xFE drops the last bit, so one
                // test matches both and this line tells them apart.
                out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            } else {
                out.append(text.substr(i, n));
            }
            i += n;
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '<':
                // Escaped so that the text can stand inside HTML without opening a tag or an
                // entity; a JSON reader gets the same character back.
                out += "\\u003c";
                break;
            case '>':
                out += "\\u003e";
                break;
            case '&':
                out += "\\u0026";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

void appendJsonNumber(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";  // JSON has no form for these; never produced by a parsed document
        return;
    }
    char buf[64];
    double magnitude = std::fabs(value);
    // Zero is kept out of the exponent form, as it is below 1e-6 and would come out as 0e+00.
    bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
    if (!exponent && magnitude >= 1e16) {
        // Fixed notation would print the double's exact integer (12345678901234567168); the
        // shortest round-trip digits padded with zeros (12345678901234567000) read back the same.
        auto sci = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
        std::string_view text(buf, static_cast<std::size_t>(sci.ptr - buf));
        std::size_t e = text.find('e');
        int power = 0;
        // from_chars does not accept a leading plus sign, so it is stepped over.
        std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(),
                        power);
        std::size_t digitCount = 0;
        for (char c : text.substr(0, e)) {
            // Copies the sign and the digits but leaves the point out, counting digits only.
            if (c == '-' || c == '.') {
                if (c == '-') out += c;
                continue;
            }
            out += c;
            ++digitCount;
        }
        // A power of p means p + 1 integer digits. For 1.2345678901234567e+19 that is 20 - 17 = 3
        // zeros, giving 12345678901234567000. The subtraction cannot wrap: a double needs at most
        // 17 shortest digits, and the power here is at least 16.
        out.append(static_cast<std::size_t>(power + 1) - digitCount, '0');
        return;
    }
    auto res = std::to_chars(buf, buf + sizeof buf, value,
                             exponent ? std::chars_format::scientific : std::chars_format::fixed);
    std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
    if (exponent) {
        // to_chars writes e-07; the short form is e-7.
        auto e = text.find("e-0");
        // Four characters from the e to the end means e-0 and one digit. 1e-07 keeps "1e-" and
        // gains the 7. Positive exponents start at 21 and need no trimming.
        if (e != std::string_view::npos && text.size() - e == 4) {
            out.append(text.substr(0, e + 2));
            out += text.back();
            return;
        }
    }
    out.append(text);
}

// The writer's methods are the callbacks walkJson expects; the walk keeps its own stack, so depth
// costs heap and not thread stack.
void appendJson(std::string& out, const Json& value) {
    struct Writer {
        std::string& out;
        void scalar(const Json& v) {
            switch (v.type()) {
                case Json::value_t::boolean:
                    out += v.get<bool>() ? "true" : "false";
                    break;
                case Json::value_t::string:
                    appendJsonString(out, v.get_ref<const std::string&>());
                    break;
                case Json::value_t::number_integer:
                case Json::value_t::number_unsigned:
                case Json::value_t::number_float:
                    // Integers go through double too, so beyond 2^53 they may round:
                    // 9007199254740993 is written as 9007199254740992.
                    appendJsonNumber(out, v.get<double>());
                    break;
                default:
                    // Covers null itself and the kinds JSON text cannot express, such as binary
                    // values.
                    out += "null";
            }
        }
        // Object members come in the map's order, which is byte-wise by key already.
        void open(const Json& c) { out += c.is_object() ? '{' : '['; }
        void close(const Json& c) { out += c.is_object() ? '}' : ']'; }
        void separator(const Json&) { out += ','; }
        void key(const std::string& k) {
            appendJsonString(out, k);
            out += ':';
        }
    } writer{out};
    walkJson(value, writer);
}

std::string writeJson(const Json& value) {
    std::string out;
    appendJson(out, value);
    return out;
}

}  // namespace qimo

/*
 * Turns lists, durations, numbers and JSON values into short readable text. The two list functions
 * share joinBracketed, and formatDuration leaves its decimals to appendFraction. formatPlusV has
 * walkJson drive a small visitor that appends to one string and sends numbers through
 * formatNumber.
 */
#include "base/text_form.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/json_walk.hpp"

namespace qimo {

namespace {

// The callable text gives what to append for an item. Two items "a" and "b" make "[a b]" and an
// empty list "[]"; nothing is quoted, so a blank inside an item looks like a separator.
template <typename List, typename Text>
std::string joinBracketed(const List& items, Text text) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ' ';
        out += text(item);
        first = false;
    }
    out += ']';
    return out;
}

// Writes v / 10^digits with the fraction's trailing zeros dropped, e.g. (1500, 3) -> "1.5".
void appendFraction(std::string& out, std::uint64_t v, int digits) {
    std::uint64_t scale = 1;
    for (int i = 0; i < digits; ++i) scale *= 10;
    out += std::to_string(v / scale);
    std::uint64_t frac = v % scale;
    if (frac == 0) return;
    std::string f = std::to_string(frac);
    // to_string drops zeros in front, which count in a fraction. For (1050, 3) the rest is 50,
    // padded to "050" and then cut to "05", giving "1.05".
    f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
}

}  // namespace

std::string formatErrorList(const ErrorList& errors) {
    return joinBracketed(errors, [](const Error& e) -> std::string_view { return e.message; });
}

std::string formatTextList(const std::vector<std::string>& texts) {
    return joinBracketed(texts, [](const std::string& t) -> std::string_view { return t; });
}

// Below a second a single unit is used, so 1,500 ns is "1.5µs". From there on hours, minutes and
// seconds are joined: 3,661.5 s becomes "1h1m1.5s".
std::string formatDuration(std::chrono::nanoseconds d) {
    std::int64_t ns = d.count();
    if (ns == 0) return "0s";
    std::string out;
    // The magnitude as unsigned so that the most negative value has one.
    std::uint64_t u = ns < 0 ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(ns)
                             : static_cast<std::uint64_t>(ns);
    if (ns < 0) out += '-';
    if (u < 1'000) {
        out += std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
        appendFraction(out, u, 3);
        out += "µs";
    } else if (u < 1'000'000'000) {
        appendFraction(out, u, 6);
        out += "ms";
    } else {
        std::uint64_t seconds = u / 1'000'000'000;
        std::uint64_t hours = seconds / 3600;
        std::uint64_t minutes = seconds / 60 % 60;
        if (hours > 0) out += std::to_string(hours) + "h";
        // Zero minutes are still written after hours, so 3,600 s reads "1h0m0s".
        if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
        // The remainder below one minute holds whole seconds and nanoseconds together, hence nine
        // digits.
        appendFraction(out, u % 60'000'000'000ULL, 9);
        out += 's';
    }
    return out;
}

std::string formatNumber(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    char buf[64];
    // Without a precision to_chars writes the fewest digits that read back as the same double.
    // This first form is also used to learn the decimal exponent.
    auto sci = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view text(buf, static_cast<std::size_t>(sci.ptr - buf));
    auto e = text.find('e');
    int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
    // Exponents from -4 to 5 get plain notation: 123456 stays "123456", while 1000000 becomes
    // "1e+06". The window also keeps the plain form well within buf.
    if (exponent < -4 || exponent >= 6) return std::string(text);
    // Overwrites buf, which text still views, so text must not be used after this.
    auto fixed = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    return std::string(buf, static_cast<std::size_t>(fixed.ptr - buf));
}

std::string formatPlusV(const nlohmann::json& value) {
    // The callbacks for walkJson. For {"a":1} the calls open, key, scalar and close add up to
    // "map[a:1]".
    struct Former {
        std::string out;
        void scalar(const nlohmann::json& v) {
            switch (v.type()) {
                case nlohmann::json::value_t::null:
                    out += "<nil>";
                    break;
                case nlohmann::json::value_t::boolean:
                    out += v.get<bool>() ? "true" : "false";
                    break;
                case nlohmann::json::value_t::string:
                    out += v.get_ref<const std::string&>();
                    break;
                case nlohmann::json::value_t::number_integer:
                case nlohmann::json::value_t::number_unsigned:
                case nlohmann::json::value_t::number_float:
                    // Integers become doubles too, so 1000000 is written as "1e+06".
                    out += formatNumber(v.get<double>());
                    break;
                default:
                    out += v.dump();
            }
        }
        void open(const nlohmann::json& c) { out += c.is_object() ? "map[" : "["; }
        void close(const nlohmann::json&) { out += ']'; }
        void separator(const nlohmann::json&) { out += ' '; }
        void key(const std::string& k) {
            out += k;
            out += ':';
        }
    } former;
    walkJson(value, former);
    // The move is spelled out because a member of a local object is not moved from on return by
    // itself.
    return std::move(former.out);
}

}  // namespace qimo

#include "upstream/publication_date.hpp"

#include <chrono>
#include <cstddef>
#include <exception>
#include <string>

#include <date/date.h>
#include <date/tz.h>

namespace qimo {
namespace {

// China Standard Time, used when the zone database has no Asia/Shanghai.
constexpr std::int64_t kFixedOffsetSeconds = std::int64_t{8} * 3600;

// Looked up once; the database is immutable afterwards, so every thread may share the pointer.
const date::time_zone* shanghaiZone() {
    static const date::time_zone* const zone = []() -> const date::time_zone* {
        try {
            return date::locate_zone("Asia/Shanghai");
        } catch (const std::exception&) {
            return nullptr;
        }
    }();
    return zone;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the UTF-8 encoded White_Space character beyond ASCII that text starts with
// (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), or 0.
// A valid encoding is unique and starts with a lead byte, so comparing bytes is the same as
// decoding and comparing code points.
std::size_t wideSpaceLength(std::string_view text) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    if (text.size() >= 2 && byte(0) == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
    if (text.size() < 3) return 0;
    const unsigned b0 = byte(0), b1 = byte(1), b2 = byte(2);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;
    if (b0 == 0xE2 && b1 == 0x80 &&
        ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
        return 3;
    }
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;
    return 0;
}

// Length of the white-space character starting the text, or 0.
std::size_t spaceAtFront(std::string_view text) {
    if (text.empty()) return 0;
    if (isAsciiSpace(text.front())) return 1;
    return wideSpaceLength(text);
}

// Length of the white-space character ending the text, or 0.
std::size_t spaceAtBack(std::string_view text) {
    if (text.empty()) return 0;
    if (isAsciiSpace(text.back())) return 1;
    if (text.size() >= 2 && wideSpaceLength(text.substr(text.size() - 2)) == 2) return 2;
    if (text.size() >= 3 && wideSpaceLength(text.substr(text.size() - 3)) == 3) return 3;
    return 0;
}

std::string_view trimWideSpace(std::string_view text) {
    while (std::size_t n = spaceAtFront(text)) text.remove_prefix(n);
    while (std::size_t n = spaceAtBack(text)) text.remove_suffix(n);
    return text;
}

// Slash, underscore, backslash, full stop, comma, and the blanks space, tab, LF, CR and FF
// (vertical tab is not among them).
bool isSeparator(char c) {
    switch (c) {
        case '/':
        case '_':
        case '\\':
        case '.':
        case ',':
        case ' ':
        case '\t':
        case '\n':
        case '\r':
        case '\f':
            return true;
        default:
            return false;
    }
}

std::string collapseSeparators(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (isSeparator(text[i])) {
            out += '-';
            while (i < text.size() && isSeparator(text[i])) ++i;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// Number of ASCII digits at pos, at most max.
std::size_t digitsAt(std::string_view text, std::size_t pos, std::size_t max) {
    std::size_t n = 0;
    while (n < max && pos + n < text.size() && isDigit(text[pos + n])) ++n;
    return n;
}

int numberOf(std::string_view digits) {
    int value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    return value;
}

std::string twoDigits(std::string_view digits) {
    std::string padded;
    if (digits.size() == 1) padded += '0';
    padded += digits;
    return padded;
}

// Brings the accepted short forms to "YYYY-MM-DD". Returns false when a year-and-month text
// names a month outside 1..12 (the date is unreadable then, whatever follows).
bool normalise(std::string& text) {
    // "YYYY": the first of January.
    if (text.size() == 4 && digitsAt(text, 0, 4) == 4) text += "-01-01";

    // "YYYY-M" or "YYYY-MM": the first of that month.
    if ((text.size() == 6 || text.size() == 7) && digitsAt(text, 0, 4) == 4 && text[4] == '-' &&
        digitsAt(text, 5, 2) == text.size() - 5) {
        std::string month = twoDigits(std::string_view(text).substr(5));
        int m = numberOf(month);
        if (m < 1 || m > 12) return false;
        text = text.substr(0, 4) + "-" + month + "-01";
    }

    // "YYYY-M(M)-D(D)" followed by anything: keep the date, zero-padded, drop the rest.
    if (digitsAt(text, 0, 4) == 4 && text.size() > 4 && text[4] == '-') {
        std::size_t monthLen = digitsAt(text, 5, 2);
        std::size_t dash = 5 + monthLen;
        if (monthLen > 0 && dash < text.size() && text[dash] == '-') {
            std::size_t dayLen = digitsAt(text, dash + 1, 2);
            if (dayLen > 0) {
                std::string_view view(text);
                text = std::string(view.substr(0, 4)) + "-" + twoDigits(view.substr(5, monthLen)) +
                       "-" + twoDigits(view.substr(dash + 1, dayLen));
            }
        }
    }
    return true;
}

// Strictly "YYYY-MM-DD" naming a day that exists.
bool parseDay(std::string_view text, date::year_month_day& out) {
    if (text.size() != 10 || digitsAt(text, 0, 4) != 4 || text[4] != '-' ||
        digitsAt(text, 5, 2) != 2 || text[7] != '-' || digitsAt(text, 8, 2) != 2) {
        return false;
    }
    date::year_month_day ymd{date::year{numberOf(text.substr(0, 4))},
                             date::month{static_cast<unsigned>(numberOf(text.substr(5, 2)))},
                             date::day{static_cast<unsigned>(numberOf(text.substr(8, 2)))}};
    if (!ymd.ok()) return false;
    out = ymd;
    return true;
}

std::int64_t midnightSeconds(const date::year_month_day& ymd, const date::time_zone* zone) {
    if (zone == nullptr) {
        auto utcDay = date::sys_days{ymd}.time_since_epoch();
        return std::chrono::duration_cast<std::chrono::seconds>(utcDay).count() -
               kFixedOffsetSeconds;
    }
    // A midnight skipped by a summer-time change maps to the moment of the change.
    auto start = zone->to_sys(date::local_days{ymd}, date::choose::earliest);
    return std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count();
}

}  // namespace

std::int64_t validateDateFormat(std::string_view dateStr) {
    return validateDateFormat(dateStr, shanghaiZone());
}

std::int64_t validateDateFormat(std::string_view dateStr, const date::time_zone* zone) {
    std::string text = collapseSeparators(trimWideSpace(dateStr));
    if (!normalise(text)) return 0;
    date::year_month_day ymd;
    if (!parseDay(text, ymd)) return 0;
    try {
        return midnightSeconds(ymd, zone);
    } catch (const std::exception&) {
        // The zone's rules could not be read after all; the fixed zone still gives an answer.
        return midnightSeconds(ymd, nullptr);
    }
}

}  // namespace qimo

/*
 * Checks one UTF-8 sequence at a time and uses that to shorten text without splitting a character:
 * cutAtLength relies on utf8Prefix, which steps through the text with utf8SequenceLength.
 */
#include "base/utf8.hpp"

#include <algorithm>

namespace qimo {

std::size_t utf8SequenceLength(std::string_view text, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) return 1;
    std::size_t n;
    // Only the second byte's range depends on the lead byte: after E0 it starts at A0, so E0 80 80
    // gives 0.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;  // overlong
        if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;  // overlong
        if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    if (i + n > text.size()) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return n;
}

std::string_view utf8Prefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = 0;
    while (end < text.size()) {
        // An invalid byte yields length 0; counting it as 1 keeps the loop moving forward.
        const std::size_t n = std::max<std::size_t>(1, utf8SequenceLength(text, end));
        if (end + n > limit) break;
        end += n;
    }
    return text.substr(0, end);
}

std::string cutAtLength(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    // The ellipsis comes on top of the limit, so the result can exceed maxBytes by its three
    // bytes.
    return std::string(utf8Prefix(text, maxBytes)) + "…";
}

}  // namespace qimo

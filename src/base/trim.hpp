#pragma once

// White space cut from both ends of a text. Callers differ only in which bytes count as white
// space: a proxy list takes all of ASCII's, a header value only blanks and tabs.

#include <string_view>

namespace qimo {

// Space, tab, LF, VT, FF and CR.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// The text without leading and trailing bytes of spaces; a view into the same text.
std::string_view trimSpace(std::string_view text, std::string_view spaces = kAsciiSpace);

}  // namespace qimo

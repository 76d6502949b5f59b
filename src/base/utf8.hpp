#pragma once

// UTF-8 well-formedness, shared by the JSON writer and the log's escaping, and texts a peer sent
// cut to a length fit for an answer or a log line.

#include <cstddef>
#include <string>
#include <string_view>

namespace qimo {

// Length (1 to 4) of the well-formed UTF-8 sequence that starts at text[i], or 0 when the byte
// there starts none (a stray continuation byte, an overlong form, a surrogate, a code point above
// U+10FFFF, or a sequence cut short). i must be below text.size().
std::size_t utf8SequenceLength(std::string_view text, std::size_t i);

// At most limit bytes of text, cut before a sequence that would cross the limit; bytes that start
// no sequence count one each (a later sanitizing pass replaces them).
std::string_view utf8Prefix(std::string_view text, std::size_t limit);

// text itself when it holds at most maxBytes bytes; otherwise utf8Prefix of it and "…" to say
// that the rest was cut: for a peer's text that reaches an answer or a log line.
std::string cutAtLength(std::string_view text, std::size_t maxBytes);

}  // namespace qimo

/*
 * Cuts a view to the span from its first to its last byte outside the set, without copying.
 */
#include "base/trim.hpp"

namespace qimo {

std::string_view trimSpace(std::string_view text, std::string_view spaces) {
    const auto first = text.find_first_not_of(spaces);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(spaces);
    return text.substr(first, last - first + 1);
}

}  // namespace qimo

// The key/value text form of any JSON an upstream sends (it ends up in messages and logs).

#include "base/json.hpp"
#include "base/text_form.hpp"
#include "harness.hpp"

namespace qimo::fuzz {

void fuzzOne(std::string_view input) {
    const Result<Json> read = parseJson(input);
    if (!read) return;
    const std::string text = formatPlusV(*read);
    if (read->is_string()) {
        fuzzCheck(text == read->get<std::string>(), "a string's form is not the string itself");
    } else if (read->is_null()) {
        fuzzCheck(text == "<nil>", "null's form is not <nil>");
    } else if (read->is_object()) {
        fuzzCheck(text.starts_with("map[") && text.ends_with("]"),
                  "an object's form is not map[...]");
    } else if (read->is_array()) {
        fuzzCheck(text.starts_with("[") && text.ends_with("]"), "an array's form is not [...]");
    } else {
        fuzzCheck(!text.empty(), "an empty form of a scalar");
    }
}

}  // namespace qimo::fuzz

// The JSON reader over any upstream body, and the round trip through the envelope writer:
// read -> write -> read gives the same document, and after that one round the text is settled:
// writing and reading again changes nothing. (Not from the first text: the reader takes "-0" as
// the integer 0, so a negative zero is written "-0" once and "0" after.)

#include "base/json.hpp"
#include "harness.hpp"

namespace qimo::fuzz {

namespace {

// The writer puts every number out as a double, so numbers compare by their double value.
// Deep documents are walked with an explicit stack, as the writer itself does.
bool sameDocument(const Json& a, const Json& b) {
    std::vector<std::pair<const Json*, const Json*>> pending{{&a, &b}};
    while (!pending.empty()) {
        auto [x, y] = pending.back();
        pending.pop_back();
        if (x->is_number() && y->is_number()) {
            if (x->get<double>() != y->get<double>()) return false;
            continue;
        }
        if (x->type() != y->type()) return false;
        if (x->is_object()) {
            if (x->size() != y->size()) return false;
            for (auto it = x->begin(); it != x->end(); ++it) {
                auto other = y->find(it.key());
                if (other == y->end()) return false;
                pending.emplace_back(&*it, &*other);
            }
        } else if (x->is_array()) {
            if (x->size() != y->size()) return false;
            for (std::size_t i = 0; i < x->size(); ++i) pending.emplace_back(&(*x)[i], &(*y)[i]);
        } else if (*x != *y) {
            return false;
        }
    }
    return true;
}

}  // namespace

void fuzzOne(std::string_view input) {
    const Result<Json> read = parseJson(input);
    if (!read) {
        fuzzCheck(!read.error().text().empty(), "a parse error without a message");
        return;
    }
    const std::string written = writeJson(*read);
    const Result<Json> reread = parseJson(written);
    fuzzCheck(reread.has_value(), "the writer's text does not parse");
    fuzzCheck(sameDocument(*read, *reread), "read -> write -> read changed the document");
    const std::string settled = writeJson(*reread);
    const Result<Json> again = parseJson(settled);
    fuzzCheck(again.has_value() && writeJson(*again) == settled, "the written text is not settled");
}

}  // namespace qimo::fuzz

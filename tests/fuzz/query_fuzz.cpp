// Query strings and percent-decoding: the server reads every request's query with them, and the
// exchange re-encodes a client's query before it goes upstream.

#include <algorithm>

#include "base/query.hpp"
#include "harness.hpp"

namespace qimo::fuzz {

void fuzzOne(std::string_view input) {
    QueryPairs pairs = parseQuery(input);
    // The first names only: each lookup walks the pairs, and a query of a thousand pairs checked
    // name by name would spend the session on it.
    for (std::size_t i = 0; i < pairs.size() && i < 32; ++i) {
        fuzzCheck(queryValue(pairs, pairs[i].first).size() <= input.size(),
                  "a value longer than the query");
    }

    // A name the query does not hold has no value.
    const auto holds = [&](const std::string& name) {
        return std::any_of(pairs.begin(), pairs.end(),
                           [&](const auto& p) { return p.first == name; });
    };
    std::string absent = "\x01";
    while (holds(absent)) absent += '\x01';
    fuzzCheck(queryValue(pairs, absent).empty(), "a value for a name the query does not hold");

    // Re-encoding keeps every pair: read back, it gives the pairs sorted by name.
    const std::string sent = reencodeQuery(input);
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    fuzzCheck(parseQuery(sent) == pairs, "re-encoded query reads back different pairs");
    fuzzCheck(reencodeQuery(sent) == sent, "re-encoding is not stable");

    // Form encoding is undone by decoding with "+" as a space, for any bytes.
    const std::optional<std::string> decoded = percentDecode(formEncode(input), true);
    fuzzCheck(decoded && *decoded == input, "form encoding does not decode to the input");

    // Whatever the escapes, decoding never grows the text.
    if (const auto raw = percentDecode(input)) {
        fuzzCheck(raw->size() <= input.size(), "decoding grew the text");
    }
}

}  // namespace qimo::fuzz

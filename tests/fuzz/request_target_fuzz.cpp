// The request target of every request line the server reads.

#include "base/query.hpp"
#include "harness.hpp"
#include "http/request_target.hpp"

namespace qimo::fuzz {

void fuzzOne(std::string_view input) {
    const std::optional<RequestTarget> target = splitTarget(input);
    if (!target) return;
    fuzzCheck(!target->path.empty(), "an accepted target with an empty path");
    fuzzCheck(target->query.size() < input.size() || input.empty(), "query as long as the target");
    if (input.starts_with('/')) {
        // Origin form: the query is the raw text after the first "?", the path the rest decoded.
        const std::size_t question = input.find('?');
        const std::string_view rawQuery =
            question == std::string_view::npos ? std::string_view{} : input.substr(question + 1);
        fuzzCheck(target->query == rawQuery, "origin-form query is not the text after \"?\"");
        const auto path = percentDecode(input.substr(0, question));
        fuzzCheck(path && *path == target->path, "origin-form path is not the decoded path");
    }
    // The query must still be readable by the query parser.
    (void)parseQuery(target->query);
}

}  // namespace qimo::fuzz

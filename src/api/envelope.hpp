#pragma once

// The JSON object every endpoint answer carries. Only the members that are set are written, keys in
// ascending byte order, on one line followed by "\n".

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "upstream/book_info.hpp"

namespace qimo {

// Parameter name → short description, for the 400 answers.
using UsageList = std::vector<std::pair<std::string, std::string>>;

struct Envelope {
    std::optional<bool> success;
    std::optional<std::string> error;
    std::optional<std::string> dataJson;  // the payload, already serialised (see dataFrom*)
    std::optional<UsageList> usage;
    std::optional<std::string> example;
};

// The payload forms: a generic object (keys sorted at every level) or the book record (declared
// member order).
std::string dataFromJson(const Json& data);
std::string dataFromBook(const BookInfo& book);

// The envelope as the answer body: one JSON object and a newline.
std::string serializeEnvelope(const Envelope& envelope);

// The common shapes.
std::string failureBody(std::string_view error);  // {"error":...,"success":false}
std::string successBody(std::string dataJson);    // {"data":...,"success":true}
std::string usageBody(std::string_view error, const UsageList& usage, std::string_view example);

}  // namespace qimo

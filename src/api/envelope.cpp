#include "api/envelope.hpp"

#include <algorithm>

namespace qimo {

std::string dataFromJson(const Json& data) {
    std::string out;
    appendJson(out, data);
    return out;
}

std::string dataFromBook(const BookInfo& book) {
    std::string out;
    appendBookInfoJson(out, book);
    return out;
}

namespace {

void appendKey(std::string& out, bool& first, std::string_view key) {
    if (!first) out += ',';
    first = false;
    appendJsonString(out, key);
    out += ':';
}

void appendUsage(std::string& out, UsageList usage) {
    // A generic object like any other: keys ascending by byte.
    std::stable_sort(usage.begin(), usage.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    out += '{';
    bool first = true;
    for (const auto& [name, description] : usage) {
        appendKey(out, first, name);
        appendJsonString(out, description);
    }
    out += '}';
}

}  // namespace

std::string serializeEnvelope(const Envelope& envelope) {
    std::string out;
    out.reserve(64 + (envelope.dataJson ? envelope.dataJson->size() : 0));
    out += '{';
    bool first = true;
    // Written in ascending key order: data, error, example, success, usage.
    if (envelope.dataJson) {
        appendKey(out, first, "data");
        out += *envelope.dataJson;
    }
    if (envelope.error) {
        appendKey(out, first, "error");
        appendJsonString(out, *envelope.error);
    }
    if (envelope.example) {
        appendKey(out, first, "example");
        appendJsonString(out, *envelope.example);
    }
    if (envelope.success) {
        appendKey(out, first, "success");
        out += *envelope.success ? "true" : "false";
    }
    if (envelope.usage) {
        appendKey(out, first, "usage");
        appendUsage(out, *envelope.usage);
    }
    out += "}\n";
    return out;
}

std::string failureBody(std::string_view error) {
    Envelope envelope;
    envelope.success = false;
    envelope.error = std::string(error);
    return serializeEnvelope(envelope);
}

std::string successBody(std::string dataJson) {
    Envelope envelope;
    envelope.success = true;
    envelope.dataJson = std::move(dataJson);
    return serializeEnvelope(envelope);
}

std::string usageBody(std::string_view error, const UsageList& usage, std::string_view example) {
    Envelope envelope;
    envelope.success = false;
    envelope.error = std::string(error);
    envelope.usage = usage;
    envelope.example = std::string(example);
    return serializeEnvelope(envelope);
}

}  // namespace qimo

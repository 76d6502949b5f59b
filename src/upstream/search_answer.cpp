/*
 * Turns the text of a search answer into records in one pass: parse the JSON, read the top-level
 * members, step down through data and itemResponse, then decode each list element with a function
 * chosen by the entry type. The small readers share one scheme: a missing or null member leaves
 * the output as it was, and a wrong type returns an error that carries the member's path. Paths
 * grow on the way down, as in "data.itemResponse.list[0].mid". The first error ends the decode, so
 * a caller gets either a whole answer or an error.
 */
#include "upstream/search_answer.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/ascii_case.hpp"
#include "base/json.hpp"

namespace qimo {
namespace {

// The JSON kind of a value as the messages name it; numbers carry their text so that a
// fraction or an out-of-range integer shows what was sent.
std::string kindOf(const Json& value) {
    switch (value.type()) {
        case Json::value_t::object:
            return "object";
        case Json::value_t::array:
            return "array";
        case Json::value_t::string:
            return "string";
        case Json::value_t::boolean:
            return "bool";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            // dump() writes the parsed value, not the original spelling, so 2e2 appears as "number
            // 200.0".
            return "number " + value.dump();
        default:
            return "null";
    }
}

Error typeError(std::string_view path, const Json& value, std::string_view wanted) {
    return Error{fmt::format("json: cannot unmarshal {} into field {} of type {}", kindOf(value),
                             path, wanted),
                 nullptr};
}

// The member called name in obj: the exact spelling if present, otherwise the first member whose
// name differs only in ASCII case. nullptr when there is none or it is null (default kept).
const Json* findMember(const Json& obj, std::string_view name) {
    // The object must be checked before this loop, because key() is valid only for iterators over
    // objects. An exact match ends the search; a case-insensitive one is merely remembered, since
    // the exact spelling may still follow.
    const Json* found = nullptr;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (it.key() == name) {
            found = &it.value();
            break;
        }
        if (found == nullptr && equalsAsciiNoCase(it.key(), name)) found = &it.value();
    }
    // Null is tested after the choice is made, so an exact member holding null hides another
    // spelling that has a value: {"STATUS": 5, "status": null} keeps the default. The pointer
    // refers into obj and lives no longer than it.
    return (found == nullptr || found->is_null()) ? nullptr : found;
}

// Top-level members have an empty parent and get no leading dot: "status", but "data.itemResponse"
// one level down.
std::string childPath(std::string_view parent, std::string_view name) {
    return parent.empty() ? std::string(name) : fmt::format("{}.{}", parent, name);
}

Status readText(const Json& value, std::string_view path, std::string& out) {
    if (!value.is_string()) return std::unexpected(typeError(path, value, "string"));
    out = value.get_ref<const std::string&>();
    return {};
}

Status readInt(const Json& value, std::string_view path, std::int64_t& out) {
    // This test must come first, because is_number_integer() is true for unsigned values as well.
    // Without the range check, 9223372036854775808 would wrap to a negative number instead of
    // being refused.
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::unexpected(typeError(path, value, "int64"));
        }
        out = static_cast<std::int64_t>(u);
        return {};
    }
    if (value.is_number_integer()) {
        out = value.get<std::int64_t>();
        return {};
    }
    // Fractions and exponent forms are read as floating point: not an integer.
    return std::unexpected(typeError(path, value, "int64"));
}

Status readText(const Json& obj, std::string_view parent, std::string_view name, std::string& out) {
    const Json* v = findMember(obj, name);
    // An absent member counts as success and leaves out untouched. The path is built only when
    // there is a value to read.
    return v == nullptr ? Status{} : readText(*v, childPath(parent, name), out);
}

Status readInt(const Json& obj, std::string_view parent, std::string_view name, std::int64_t& out) {
    const Json* v = findMember(obj, name);
    return v == nullptr ? Status{} : readInt(*v, childPath(parent, name), out);
}

// The member as an object; nullptr when absent or null.
Result<const Json*> readObject(const Json& obj, std::string_view parent, std::string_view name) {
    const Json* v = findMember(obj, name);
    // Callers have two things to check: an error for a wrong type, and a null pointer inside a
    // successful result for an absent member.
    if (v != nullptr && !v->is_object()) {
        return std::unexpected(typeError(childPath(parent, name), *v, "object"));
    }
    return v;
}

// Decodes each element of an array member with decode(element, elementPath, out); a null
// element stays a default entry.
template <typename T, typename Decode>
Status readArray(const Json& obj, std::string_view parent, std::string_view name,
                 std::vector<T>& out, Decode decode) {
    const Json* v = findMember(obj, name);
    if (v == nullptr) return {};
    std::string path = childPath(parent, name);
    if (!v->is_array()) return std::unexpected(typeError(path, *v, "array"));
    // Cleared only after the type check, so an absent or null member leaves the caller's vector as
    // it was.
    out.clear();
    out.reserve(v->size());
    for (std::size_t i = 0; i < v->size(); ++i) {
        T entry{};
        const Json& element = (*v)[i];
        if (!element.is_null()) {
            // The index goes into the path, giving for example
            // "data.itemResponse.list[1].bookShowInfo[1]" for a nested element.
            if (auto ok = decode(element, fmt::format("{}[{}]", path, i), entry); !ok) {
                return ok;
            }
        }
        // Null elements are appended too, so positions in out match positions in the JSON array;
        // bookShowInfo is read by position.
        out.push_back(std::move(entry));
    }
    return {};
}

// Run at the start of each element decoder, because the member lookup that follows needs an
// object.
Status objectOnly(const Json& value, std::string_view path) {
    if (!value.is_object()) return std::unexpected(typeError(path, value, "object"));
    return {};
}

Status decodeHit(const Json& v, const std::string& path, LibraryHit& hit) {
    if (auto ok = objectOnly(v, path); !ok) return ok;
    if (auto ok = readText(v, path, "bookName", hit.bookName); !ok) return ok;
    if (auto ok = readInt(v, path, "mid", hit.mid); !ok) return ok;
    auto entity = readObject(v, path, "imgUrlEntity");
    if (!entity) return std::unexpected(entity.error());
    // The nested entity is flattened into the hit; without one, bigImgUrl stays empty.
    if (*entity != nullptr) {
        if (auto ok =
                readText(**entity, childPath(path, "imgUrlEntity"), "bigImgUrl", hit.bigImgUrl);
            !ok) {
            return ok;
        }
    }
    if (auto ok = readText(v, path, "isbn", hit.isbn); !ok) return ok;
    // The lambda picks the three-argument readText; the bare name is overloaded and could not be
    // deduced as the Decode argument.
    return readArray(
        v, path, "bookShowInfo", hit.bookShowInfo,
        [](const Json& e, const std::string& p, std::string& out) { return readText(e, p, out); });
}

Status decodeTplRecord(const Json& v, const std::string& path, TplRecord& record) {
    if (auto ok = objectOnly(v, path); !ok) return ok;
    if (auto ok = readText(v, path, "key", record.key); !ok) return ok;
    return readText(v, path, "value", record.value);
}

Status decodeListing(const Json& v, const std::string& path, Listing& item) {
    if (auto ok = objectOnly(v, path); !ok) return ok;
    if (auto ok = readInt(v, path, "itemId", item.itemId); !ok) return ok;
    // Pairs each JSON name with the field it fills, so a further text member needs one row here
    // and one field in Listing. Rows are read in order, which decides the error reported when
    // several members are wrong.
    const std::pair<const char*, std::string Listing::*> texts[] = {
        {"title", &Listing::title},
        {"imgUrl", &Listing::imgUrl},
        {"imgBigUrl", &Listing::imgBigUrl},
        {"author", &Listing::author},
        {"pubDateText", &Listing::pubDateText},
        {"isbn", &Listing::isbn},
        {"press", &Listing::press}};
    for (const auto& [name, member] : texts) {
        if (auto ok = readText(v, path, name, item.*member); !ok) return ok;
    }
    if (auto ok = readInt(v, path, "shopId", item.shopId); !ok) return ok;
    return readArray(v, path, "tplRecords", item.tplRecords, decodeTplRecord);
}

template <typename Entry, typename DecodeEntry>
Result<SearchAnswer<Entry>> decodeAnswer(std::string_view body, DecodeEntry decodeEntry) {
    // The parsed document must stay alive for the whole function, as root and the pointers from
    // readObject refer into it; the answer holds its own copies of the strings.
    auto parsed = parseJson(body);
    if (!parsed) return std::unexpected(parsed.error());
    const Json& root = *parsed;
    SearchAnswer<Entry> answer;
    // A body of just null is accepted as an answer with default values.
    if (root.is_null()) return answer;
    if (!root.is_object()) {
        return std::unexpected(Error{
            fmt::format("json: cannot unmarshal {} into the answer of type object", kindOf(root)),
            nullptr});
    }
    // Status and the answer's Result are different types, so the error is wrapped again rather
    // than returning ok directly.
    if (auto ok = readInt(root, "", "status", answer.status); !ok)
        return std::unexpected(ok.error());
    if (auto ok = readText(root, "", "errType", answer.errType); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = readText(root, "", "message", answer.message); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = readInt(root, "", "systemTime", answer.systemTime); !ok) {
        return std::unexpected(ok.error());
    }
    auto data = readObject(root, "", "data");
    if (!data) return std::unexpected(data.error());
    // No data is a success: the members read so far are returned with total 0 and an empty list.
    if (*data == nullptr) return answer;
    auto items = readObject(**data, "data", "itemResponse");
    if (!items) return std::unexpected(items.error());
    if (*items == nullptr) return answer;
    const std::string path = "data.itemResponse";
    // The total is taken as sent and not compared with the list length; an answer may state 25 and
    // carry one entry.
    if (auto ok = readInt(**items, path, "total", answer.total); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = readArray(**items, path, "list", answer.list, decodeEntry); !ok) {
        return std::unexpected(ok.error());
    }
    return answer;
}

}  // namespace

// Both answers are at most the response limit (QIMO_MAX_RESPONSE_BYTES) long; the JSON document
// read from one takes a few times that while it is decoded, and is dropped once the lookup has
// its fields.
Result<LibraryAnswer> decodeLibraryAnswer(std::string_view body) {
    // Entry appears only in the return type and has to be named; the decoder's type is deduced.
    return decodeAnswer<LibraryHit>(body, decodeHit);
}

Result<ProductAnswer> decodeProductAnswer(std::string_view body) {
    return decodeAnswer<Listing>(body, decodeListing);
}

}  // namespace qimo

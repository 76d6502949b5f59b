#pragma once

// The two answers of the marketplace's search service, decoded into plain records. Only the
// members the ISBN lookup reads are kept. Member names match without regard to ASCII case (an
// exact match wins when several do); unknown members are ignored; null leaves the default; a
// member of the wrong JSON type fails the whole decode.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qimo {

// One hit of the book-library search.
struct LibraryHit {
    std::string bookName;
    std::int64_t mid = 0;
    std::string bigImgUrl;  // imgUrlEntity.bigImgUrl
    std::string isbn;
    std::vector<std::string> bookShowInfo;  // author, publisher, date, binding, price
};

struct TplRecord {
    std::string key;
    std::string value;
};

// One listing of the product search.
struct Listing {
    std::int64_t itemId = 0;
    std::string title;
    std::string imgUrl;
    std::string imgBigUrl;
    std::string author;
    std::string pubDateText;
    std::string isbn;
    std::string press;
    std::int64_t shopId = 0;
    std::vector<TplRecord> tplRecords;  // author, publisher, date, binding
};

template <typename Entry>
struct SearchAnswer {
    std::int64_t status = 0;
    std::string errType;
    std::string message;
    std::int64_t systemTime = 0;
    std::int64_t total = 0;   // data.itemResponse.total
    std::vector<Entry> list;  // data.itemResponse.list
};

using LibraryAnswer = SearchAnswer<LibraryHit>;
using ProductAnswer = SearchAnswer<Listing>;

// Invalid JSON fails with the reader's message; a wrongly typed member with a message naming
// the member and both types.
Result<LibraryAnswer> decodeLibraryAnswer(std::string_view body);
Result<ProductAnswer> decodeProductAnswer(std::string_view body);

}  // namespace qimo

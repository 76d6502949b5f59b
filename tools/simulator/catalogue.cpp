/*
 * Holds a fixed table of books and renders answers about them as JSON text or SVG. The two search
 * answers look a book up by its ISBN, check that it is in the library or has a listing, and wrap a
 * list of one entry or none in a common envelope; the template answer looks up by listing id and
 * has a shape of its own. The lookups hand out pointers into the table, which is built on first
 * use and not changed afterwards, so callers needn't copy or free anything.
 */
#include "catalogue.hpp"

#include <nlohmann/json.hpp>

namespace qimo::simulator {

namespace {

using nlohmann::json;

// A constant rather than the clock, so the same query gives the same text on every run.
constexpr long long kSystemTime = 1700000000;

json searchEnvelope(json list) {
    // Taken before the list is moved into the envelope, since its size can't be relied on after
    // that.
    const auto total = static_cast<long long>(list.size());
    return json{{"status", 1},
                {"errType", ""},
                {"message", ""},
                {"systemTime", kSystemTime},
                {"data", {{"itemResponse", {{"total", total}, {"list", std::move(list)}}}}}};
}

}  // namespace

// The lookups return the first match, so ISBNs and listing ids have to stay unique in this table.
const std::vector<Book>& catalogue() {
    // Publication dates in the several forms the marketplace uses.
    static const std::vector<Book> books = {
        {"9787020002207", "呐喊", "鲁迅", "人民文学出版社", "2019.5", "平装", "20.00", true,
         680012345, 1201},
        {"9787544253994", "百年孤独", "[哥伦比亚] 加西亚·马尔克斯", "南海出版公司", "2011/6/1",
         "精装", "39.50", true, 680023456, 1202},
        {"9787536692930", "三体", "刘慈欣", "重庆出版社", "2008", "平装", "23.00", true, 680034567,
         1203},
        {"9787020024759", "围城", "钱锺书", "人民文学出版社", "1988-06-01", "平装", "19.00", true,
         680045678, 1201},
        // Only a seller lists this one: the book library has never heard of it.
        {"9787805540313", "姑苏繁华图", "徐扬", "古吴轩出版社", "2019/5/8", "精装", "", false,
         680056789, 1204},
    };
    return books;
}

const Book* findBookByIsbn(std::string_view isbn) {
    for (const Book& book : catalogue()) {
        if (book.isbn == isbn) return &book;
    }
    return nullptr;
}

// Compares ids as text, so odd input needs no parsing: "680012345" matches, "0680012345" and "abc"
// give null. Books with id 0 are passed over, so "0" can't find an unlisted one.
const Book* findBookByItemId(std::string_view itemId) {
    for (const Book& book : catalogue()) {
        if (book.itemId != 0 && std::to_string(book.itemId) == itemId) return &book;
    }
    return nullptr;
}

// The added path begins with a slash, so marketplaceUrl should come without one at its end.
std::string largeCover(const std::string& marketplaceUrl, const Book& book) {
    return marketplaceUrl + "/covers/" + book.isbn + "-l.svg";
}

std::string smallCover(const std::string& marketplaceUrl, const Book& book) {
    return marketplaceUrl + "/covers/" + book.isbn + "-s.svg";
}

// Both texts are centred: x = 150 is half of the 300 width, and text-anchor puts their middle
// there.
std::string coverSvg(const Book& book) {
    return R"(<svg xmlns="http://www.w3.org/2000/svg" width="300" height="420">)"
           R"(<rect width="300" height="420" fill="#8c2f1b"/>)"
           R"(<text x="150" y="200" font-size="36" fill="#f5e6c8" text-anchor="middle">)" +
           book.title + "</text>" +
           R"(<text x="150" y="260" font-size="20" fill="#f5e6c8" text-anchor="middle">)" +
           book.author + "</text></svg>\n";
}

// Only a complete ISBN matches; for a title, a partial number or a book outside the library the
// answer still has status 1, with total 0 and an empty list.
std::string libraryAnswer(const std::string& marketplaceUrl, std::string_view keyword) {
    json list = json::array();
    const Book* book = findBookByIsbn(keyword);
    if (book != nullptr && book->inLibrary) {
        // bookShowInfo is a plain array whose values are told apart by position alone, so their
        // order matters. For shop 1201, mid comes to 7001201.
        list.push_back(
            {{"bookName", book->title},
             {"mid", 7000000 + book->shopId},
             {"isbn", book->isbn},
             {"imgUrlEntity", {{"bigImgUrl", largeCover(marketplaceUrl, *book)}}},
             {"bookShowInfo",
              {book->author, book->publisher, book->published, book->binding, book->price}}});
    }
    return searchEnvelope(std::move(list)).dump();
}

std::string productAnswer(const std::string& marketplaceUrl, std::string_view keyword) {
    json list = json::array();
    const Book* book = findBookByIsbn(keyword);
    if (book != nullptr && book->itemId != 0) {
        // tplRecords becomes an array of key/value objects; it repeats author, publisher and date
        // and is the one place where this answer gives the binding.
        list.push_back({{"itemId", book->itemId},
                        {"title", book->title},
                        {"imgUrl", smallCover(marketplaceUrl, *book)},
                        {"imgBigUrl", largeCover(marketplaceUrl, *book)},
                        {"author", book->author},
                        {"pubDateText", book->published},
                        {"isbn", book->isbn},
                        {"press", book->publisher},
                        {"shopId", book->shopId},
                        {"tplRecords",
                         {{{"key", "作者"}, {"value", book->author}},
                          {{"key", "出版社"}, {"value", book->publisher}},
                          {{"key", "出版时间"}, {"value", book->published}},
                          {{"key", "装帧"}, {"value", book->binding}}}}});
    }
    return searchEnvelope(std::move(list)).dump();
}

// Unlike the searches, an unknown id gives status 0, with its text under "msg" instead of
// "message".
std::string templateAnswer(std::string_view itemId) {
    const Book* book = findBookByItemId(itemId);
    if (book == nullptr) return json{{"status", 0}, {"msg", "商品不存在"}}.dump();
    // itemId is sent as a string here but as a number in productAnswer. An empty price stays in
    // the fields as an empty value.
    return json{{"status", 1},
                {"message", "ok"},
                {"data",
                 {{"itemId", std::to_string(book->itemId)},
                  {"tplFields",
                   {{{"key", "isbn"}, {"value", book->isbn}},
                    {{"key", "bookName"}, {"value", book->title}},
                    {{"key", "author"}, {"value", book->author}},
                    {{"key", "press"}, {"value", book->publisher}},
                    {{"key", "pubDate"}, {"value", book->published}},
                    {{"key", "binding"}, {"value", book->binding}},
                    {{"key", "price"}, {"value", book->price}}}}}}}
        .dump();
}

}  // namespace qimo::simulator

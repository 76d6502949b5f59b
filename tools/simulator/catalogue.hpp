#pragma once

// The simulator's books: what its search service and seller back office answer from. A book is
// in the book library, in the product listings, or both; an ISBN in neither is not found.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qimo::simulator {

struct Book {
    std::string isbn;
    std::string title;
    std::string author;
    std::string publisher;
    std::string published;  // as the marketplace writes it: "2019", "2019.5", "2019/5/8", ...
    std::string binding;
    std::string price;      // fixed price, yuan
    bool inLibrary = true;  // the book library knows it
    long long itemId = 0;   // its listing (0: not listed)
    long long shopId = 0;
};

const std::vector<Book>& catalogue();
const Book* findBookByIsbn(std::string_view isbn);
const Book* findBookByItemId(std::string_view itemId);

// Cover addresses, served by the simulated marketplace at marketplaceUrl.
std::string largeCover(const std::string& marketplaceUrl, const Book& book);
std::string smallCover(const std::string& marketplaceUrl, const Book& book);
std::string coverSvg(const Book& book);

// Answer bodies of the marketplace, as JSON text.
std::string libraryAnswer(const std::string& marketplaceUrl, std::string_view keyword);
std::string productAnswer(const std::string& marketplaceUrl, std::string_view keyword);
std::string templateAnswer(std::string_view itemId);

}  // namespace qimo::simulator

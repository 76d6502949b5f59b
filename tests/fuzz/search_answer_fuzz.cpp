// Both answers of the marketplace's search service, from the same body.

#include "harness.hpp"
#include "upstream/search_answer.hpp"

namespace qimo::fuzz {

void fuzzOne(std::string_view input) {
    const Result<LibraryAnswer> library = decodeLibraryAnswer(input);
    if (!library) fuzzCheck(!library.error().text().empty(), "a library error without a message");
    const Result<ProductAnswer> product = decodeProductAnswer(input);
    if (!product) fuzzCheck(!product.error().text().empty(), "a product error without a message");
}

}  // namespace qimo::fuzz

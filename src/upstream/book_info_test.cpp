/*
 * Checks the JSON writer from two sides. Comparing raw text pins down what a parser would hide:
 * key order, escapes and the exact digits of integers. Parsing the output back shows that a value
 * sits under the right key. Most cases start from a default record, set the members they care
 * about and go through one helper; the last calls the writer directly, because it needs a string
 * that already has content.
 */
#include "upstream/book_info.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace qimo {
namespace {

std::string toJson(const BookInfo& book) {
    std::string out;
    appendBookInfoJson(out, book);
    return out;
}

// Default members are written as "" or 0 rather than left out. The whole text is compared, so a
// moved, renamed or dropped key fails here; a change to the table has to be repeated in this
// literal.
TEST(BookInfoJson, EmptyRecordWritesEveryMemberInDeclaredOrder) {
    EXPECT_EQ(toJson(BookInfo{}),
              R"({"book_name":"","author":"","publisher":"","isbn":"","publication_time":0,)"
              R"("edition":"","print_time":"","fix_price":"","binding_layout":"","format":"",)"
              R"("paper":"","pages":"","wordage":"","languages":"","era":"",)"
              R"("engraving_method":"","dimensions":"","volume_number":"","book_pic":"",)"
              R"("book_pic_s":"","selling_price":"","condition":"","express_delivery_fee":"",)"
              R"("editor":"","category":"","buy_count":"","sell_count":"","content":"",)"
              R"("mid":0,"item_id":0,"shop_id":0,"detail_url":""})");
}

// Each member lands under its own key: give every member a distinct value and read them back.
TEST(BookInfoJson, EachMemberUnderItsKey) {
    // Two members sharing a value could be swapped in the table unnoticed, so no value is used
    // twice.
    BookInfo b;
    b.BookName = "n";
    b.Author = "a";
    b.Publisher = "p";
    b.ISBN = "i";
    b.PublicationTime = -115200;
    b.Edition = "e";
    b.PrintTime = "pt";
    b.FixPrice = "fp";
    b.BindingLayout = "bl";
    b.Format = "f";
    b.Paper = "pa";
    b.Pages = "pg";
    b.Wordage = "w";
    b.Languages = "l";
    b.Era = "er";
    b.EngravingMethod = "em";
    b.Dimensions = "d";
    b.VolumeNumber = "vn";
    b.BookPic = "bp";
    b.BookPicS = "bps";
    b.SellingPrice = "sp";
    b.Condition = "c";
    b.ExpressDeliveryFee = "edf";
    b.Editor = "ed";
    b.Category = "ca";
    b.BuyCount = "bc";
    b.SellCount = "sc";
    b.Content = "co";
    // The two ends of the 64-bit range show that neither the writer nor the parser narrows or
    // rounds an integer.
    b.Mid = std::numeric_limits<std::int64_t>::max();
    b.ItemId = 7;
    b.ShopId = std::numeric_limits<std::int64_t>::min();
    b.DetailUrl = "du";

    auto parsed = parseJson(toJson(b));
    // ASSERT rather than EXPECT: the test must stop here on a parse error, since the next line
    // dereferences the result.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    const Json& j = *parsed;
    // 28 texts in the list below plus 4 integers checked after it make 32, so an extra key cannot
    // slip through.
    ASSERT_EQ(j.size(), 32u);
    const std::pair<const char*, const char*> texts[] = {{"book_name", "n"},
                                                         {"author", "a"},
                                                         {"publisher", "p"},
                                                         {"isbn", "i"},
                                                         {"edition", "e"},
                                                         {"print_time", "pt"},
                                                         {"fix_price", "fp"},
                                                         {"binding_layout", "bl"},
                                                         {"format", "f"},
                                                         {"paper", "pa"},
                                                         {"pages", "pg"},
                                                         {"wordage", "w"},
                                                         {"languages", "l"},
                                                         {"era", "er"},
                                                         {"engraving_method", "em"},
                                                         {"dimensions", "d"},
                                                         {"volume_number", "vn"},
                                                         {"book_pic", "bp"},
                                                         {"book_pic_s", "bps"},
                                                         {"selling_price", "sp"},
                                                         {"condition", "c"},
                                                         {"express_delivery_fee", "edf"},
                                                         {"editor", "ed"},
                                                         {"category", "ca"},
                                                         {"buy_count", "bc"},
                                                         {"sell_count", "sc"},
                                                         {"content", "co"},
                                                         {"detail_url", "du"}};
    // The key is added to the failure message because the loop shares one source line among the
    // entries.
    for (const auto& [key, value] : texts) EXPECT_EQ(j.at(key), value) << key;
    EXPECT_EQ(j.at("publication_time").get<std::int64_t>(), -115200);
    EXPECT_EQ(j.at("mid").get<std::int64_t>(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(j.at("item_id").get<std::int64_t>(), 7);
    EXPECT_EQ(j.at("shop_id").get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
}

TEST(BookInfoJson, IntegersArePlainDecimalAndTextsEscaped) {
    BookInfo b;
    b.BookName = "<红楼梦> & \"续\"\n";
    b.PublicationTime = 581094000;
    b.Mid = 9007199254740993;  // beyond double precision: must not pass through a double
    std::string json = toJson(b);
    EXPECT_TRUE(
        json.starts_with(R"({"book_name":"\u003c红楼梦\u003e \u0026 \"续\"\n","author":"")"))
        << json;
    // Searched as text, since a parser would also accept a form such as 5.81094e8. The comma in
    // the pattern makes the number end right after its last digit.
    EXPECT_NE(json.find(R"("publication_time":581094000,)"), std::string::npos) << json;
    // This is 2^53 + 1; a trip through a double would give 9007199254740992 and the search would
    // fail.
    EXPECT_NE(json.find(R"("mid":9007199254740993,)"), std::string::npos) << json;
}

// The writer must keep the caller's prefix and close only its own object: the outer brace opened
// here is still open afterwards, and closing it is up to the caller.
TEST(BookInfoJson, AppendsToWhatIsThere) {
    std::string out = R"({"data":)";
    appendBookInfoJson(out, BookInfo{});
    EXPECT_TRUE(out.starts_with(R"({"data":{"book_name":"",)"));
    EXPECT_TRUE(out.ends_with(R"("detail_url":""})"));
}

}  // namespace
}  // namespace qimo

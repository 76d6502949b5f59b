/*
 * Checks both decoders from JSON text to finished records or to the exact error message. The first
 * tests cover successful decodes: full answers, other letter case, competing spellings, nulls and
 * unknown members. Two tables of bodies with a wrong type then run against the library and the
 * product decoder, comparing the whole message with its path. The last test takes the JSON reader
 * itself as the reference for texts that do not parse. No state is shared between tests.
 */
#include "upstream/search_answer.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace qimo {
namespace {

// The two extreme integers take different branches of the integer reader: the negative one is
// stored as signed, while the positive one arrives as unsigned and equals the largest value still
// accepted.
TEST(SearchAnswerDecode, LibraryAnswerWithEveryMember) {
    auto answer = decodeLibraryAnswer(R"({
        "status": 200, "errType": "0", "message": "ok", "systemTime": -9223372036854775808,
        "data": {"itemResponse": {"total": 2, "list": [
            {"bookName": "红楼梦", "mid": 9223372036854775807,
             "imgUrlEntity": {"bigImgUrl": "https://img/big.jpg", "smallImgUrl": "s"},
             "isbn": "9787020002207", "bookShowInfo": ["曹雪芹", "人民文学出版社", "1996-12"]},
            {"bookName": "second"}]}}})");
    // ASSERT ends the test here on failure, which keeps the lines below from dereferencing an
    // answer that holds an error. The size check before list[0] does the same for the index.
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->errType, "0");
    EXPECT_EQ(answer->message, "ok");
    EXPECT_EQ(answer->systemTime, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(answer->total, 2);
    ASSERT_EQ(answer->list.size(), 2u);
    const LibraryHit& hit = answer->list[0];
    EXPECT_EQ(hit.bookName, "红楼梦");
    EXPECT_EQ(hit.mid, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(hit.bigImgUrl, "https://img/big.jpg");
    EXPECT_EQ(hit.isbn, "9787020002207");
    EXPECT_EQ(hit.bookShowInfo, (std::vector<std::string>{"曹雪芹", "人民文学出版社", "1996-12"}));
    EXPECT_EQ(answer->list[1].bookName, "second");
    // The second element names just its book, so its other fields must keep their defaults without
    // failing the decode.
    EXPECT_TRUE(answer->list[1].bookShowInfo.empty());
}

// The time needs more than 32 bits, and total is 25 although one entry is sent, which shows that
// the two are read independently.
TEST(SearchAnswerDecode, ProductAnswerWithEveryMember) {
    auto answer = decodeProductAnswer(R"({
        "status": 0, "errType": "", "message": "m", "systemTime": 1700000000000,
        "data": {"itemResponse": {"total": 25, "list": [
            {"itemId": 123, "title": "t", "imgUrl": "small", "imgBigUrl": "big", "author": "a",
             "pubDateText": "2019-05", "isbn": "i", "press": "p", "shopId": 77,
             "tplRecords": [{"key": "作者", "value": "a"}, {"key": "出版社", "value": "p"}]}]}}})");
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->systemTime, 1700000000000);
    EXPECT_EQ(answer->total, 25);
    ASSERT_EQ(answer->list.size(), 1u);
    const Listing& item = answer->list[0];
    EXPECT_EQ(item.itemId, 123);
    EXPECT_EQ(item.title, "t");
    EXPECT_EQ(item.imgUrl, "small");
    EXPECT_EQ(item.imgBigUrl, "big");
    EXPECT_EQ(item.author, "a");
    EXPECT_EQ(item.pubDateText, "2019-05");
    EXPECT_EQ(item.isbn, "i");
    EXPECT_EQ(item.press, "p");
    EXPECT_EQ(item.shopId, 77);
    ASSERT_EQ(item.tplRecords.size(), 2u);
    EXPECT_EQ(item.tplRecords[0].key, "作者");
    EXPECT_EQ(item.tplRecords[1].value, "p");
}

// Varies the letter case at each level, from the top-level members down to the key and value of a
// nested record, since each level does its own name lookup.
TEST(SearchAnswerDecode, NamesMatchWithoutRegardToCase) {
    auto answer = decodeProductAnswer(R"({"STATUS": 3, "ErrType": "102", "MESSAGE": "m",
        "Data": {"ITEMRESPONSE": {"TOTAL": 1, "List": [
            {"ITEMID": 5, "imgbigurl": "big", "TplRecords": [{"KEY": "k", "Value": "v"}]}]}}})");
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->status, 3);
    EXPECT_EQ(answer->errType, "102");
    EXPECT_EQ(answer->message, "m");
    EXPECT_EQ(answer->total, 1);
    ASSERT_EQ(answer->list.size(), 1u);
    EXPECT_EQ(answer->list[0].itemId, 5);
    EXPECT_EQ(answer->list[0].imgBigUrl, "big");
    ASSERT_EQ(answer->list[0].tplRecords.size(), 1u);
    EXPECT_EQ(answer->list[0].tplRecords[0].key, "k");
    EXPECT_EQ(answer->list[0].tplRecords[0].value, "v");
}

TEST(SearchAnswerDecode, ExactNameWinsOverOtherSpellings) {
    // "Status" and "STATUS" sort before "status"; the exact spelling must still win, and a
    // wrongly typed other spelling is not read at all.
    auto answer = decodeLibraryAnswer(
        R"({"STATUS": 1, "Status": 2, "status": 3, "ErrType": 5, "errType": "102"})");
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->status, 3);
    EXPECT_EQ(answer->errType, "102");

    // Without an exact spelling, a case-insensitive one is read.
    auto other = decodeLibraryAnswer(R"({"STATUS": 1, "Status": 1})");
    ASSERT_TRUE(other.has_value()) << other.error().message;
    // Both spellings carry the same value, so this holds whichever of them the lookup meets first;
    // the test does not fix that order.
    EXPECT_EQ(other->status, 1);
}

// Puts null at each depth: top-level members, total, a whole list element, members of an element,
// and an entry of a string array.
TEST(SearchAnswerDecode, NullLeavesDefaults) {
    auto answer = decodeLibraryAnswer(R"({"status": null, "errType": null, "message": null,
        "data": {"itemResponse": {"total": null, "list": [null,
            {"bookName": null, "mid": null, "imgUrlEntity": null, "bookShowInfo": ["a", null]}]}}})");
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->status, 0);
    EXPECT_EQ(answer->errType, "");
    EXPECT_EQ(answer->total, 0);
    // The null element is kept as a default entry, not skipped, so the hit after it stays at index
    // 1. In the same way the null in bookShowInfo becomes an empty string in second place.
    ASSERT_EQ(answer->list.size(), 2u);
    EXPECT_EQ(answer->list[0].bookName, "");
    EXPECT_EQ(answer->list[1].bigImgUrl, "");
    EXPECT_EQ(answer->list[1].bookShowInfo, (std::vector<std::string>{"a", ""}));

    // Each body stops the decoder one step further down: at the root, at data, at itemResponse and
    // finally at the list. All four must succeed with an empty answer.
    for (const char* body : {"null", R"({"data": null})", R"({"data": {"itemResponse": null}})",
                             R"({"data": {"itemResponse": {"list": null}}})"}) {
        auto empty = decodeProductAnswer(body);
        ASSERT_TRUE(empty.has_value()) << body << ": " << empty.error().message;
        EXPECT_EQ(empty->total, 0) << body;
        EXPECT_TRUE(empty->list.empty()) << body;
    }
}

// Places unread members beside the known ones at the top level, in data, in itemResponse and in a
// list element. Their types vary on purpose, because a type is checked only for a member the
// decoder asks for.
TEST(SearchAnswerDecode, UnknownMembersAreIgnoredWhateverTheirType) {
    auto answer = decodeProductAnswer(R"({"code": "x", "extra": {"deep": [1, {"a": null}]},
        "data": {"other": 1.5, "itemResponse": {"pageSize": "10", "total": 1,
            "list": [{"price": "12.00", "tags": [1, 2], "title": "t"}]}}})");
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    ASSERT_EQ(answer->list.size(), 1u);
    EXPECT_EQ(answer->list[0].title, "t");
}

// One failing body with the complete message expected for it. Plain pointers are enough, as the
// rows are built from string literals, which live as long as the program.
struct WrongType {
    const char* body;
    const char* message;
};

// Shows the JSON body when a row fails. It has to be in the same namespace as WrongType for
// GoogleTest to find it.
void PrintTo(const WrongType& c, std::ostream* os) { *os << c.body; }

class LibraryWrongType : public ::testing::TestWithParam<WrongType> {};

// Compares the message in full, so a change to its wording or to the way paths are built means
// changing the tables too.
TEST_P(LibraryWrongType, FailsWholeDecodeNamingMemberAndTypes) {
    auto answer = decodeLibraryAnswer(GetParam().body);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message, GetParam().message);
}

// The path uses the name the decoder asked for, not the spelling sent: "Status" is reported as
// status. Both 200.0 and 2e2 are held as floating point and print as 200.0, so whole values in
// those forms are refused too. 9223372036854775808 is one above the int64 maximum. In the
// bookShowInfo row the empty first hit decodes well, and the error in the second gives list[1]
// and, inside it, index 1. The array at the root has no path, hence its different wording.
INSTANTIATE_TEST_SUITE_P(
    Members, LibraryWrongType,
    ::testing::Values(
        WrongType{R"({"status": "200"})",
                  "json: cannot unmarshal string into field status of type int64"},
        WrongType{R"({"Status": "200"})",
                  "json: cannot unmarshal string into field status of type int64"},
        WrongType{R"({"status": 1.5})",
                  "json: cannot unmarshal number 1.5 into field status of type int64"},
        WrongType{R"({"status": 200.0})",
                  "json: cannot unmarshal number 200.0 into field status of type int64"},
        WrongType{R"({"status": 2e2})",
                  "json: cannot unmarshal number 200.0 into field status of type int64"},
        WrongType{R"({"status": true})",
                  "json: cannot unmarshal bool into field status of type int64"},
        WrongType{R"({"systemTime": 9223372036854775808})",
                  "json: cannot unmarshal number 9223372036854775808 into field systemTime of "
                  "type int64"},
        WrongType{R"({"errType": 102})",
                  "json: cannot unmarshal number 102 into field errType of type string"},
        WrongType{R"({"message": {"text": "x"}})",
                  "json: cannot unmarshal object into field message of type string"},
        WrongType{R"({"data": []})", "json: cannot unmarshal array into field data of type object"},
        WrongType{R"({"data": {"itemResponse": "x"}})",
                  "json: cannot unmarshal string into field data.itemResponse of type object"},
        WrongType{R"({"data": {"itemResponse": {"total": "3"}}})",
                  "json: cannot unmarshal string into field data.itemResponse.total of type "
                  "int64"},
        WrongType{R"({"data": {"itemResponse": {"list": {}}}})",
                  "json: cannot unmarshal object into field data.itemResponse.list of type "
                  "array"},
        WrongType{R"({"data": {"itemResponse": {"list": [7]}}})",
                  "json: cannot unmarshal number 7 into field data.itemResponse.list[0] of type "
                  "object"},
        WrongType{R"({"data": {"itemResponse": {"list": [{}, {"bookShowInfo": ["a", 1]}]}}})",
                  "json: cannot unmarshal number 1 into field "
                  "data.itemResponse.list[1].bookShowInfo[1] of type string"},
        WrongType{R"({"data": {"itemResponse": {"list": [{"imgUrlEntity": {"bigImgUrl": []}}]}}})",
                  "json: cannot unmarshal array into field "
                  "data.itemResponse.list[0].imgUrlEntity.bigImgUrl of type string"},
        WrongType{R"({"data": {"itemResponse": {"list": [{"mid": "5"}]}}})",
                  "json: cannot unmarshal string into field data.itemResponse.list[0].mid of "
                  "type int64"},
        WrongType{R"([1, 2])", "json: cannot unmarshal array into the answer of type object"}));

// A fixture of its own, because a TEST_P body runs for all rows of its fixture and this one calls
// the product decoder.
class ProductWrongType : public ::testing::TestWithParam<WrongType> {};

TEST_P(ProductWrongType, FailsWholeDecodeNamingMemberAndTypes) {
    auto answer = decodeProductAnswer(GetParam().body);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message, GetParam().message);
}

// In the first row the list is well formed, yet the text in status fails the whole answer. The
// tplRecords rows go one array deeper: a wrong value inside a record ends the path in ".value",
// while an element that is no object is reported by its index alone. 1e3 is shown as 1000.0, the
// form in which the parsed number is written back.
INSTANTIATE_TEST_SUITE_P(
    Members, ProductWrongType,
    ::testing::Values(
        WrongType{R"({"status": "0", "data": {"itemResponse": {"total": 1, "list": [{}]}}})",
                  "json: cannot unmarshal string into field status of type int64"},
        WrongType{R"({"data": {"itemResponse": {"list": [{"itemId": "5"}]}}})",
                  "json: cannot unmarshal string into field data.itemResponse.list[0].itemId of "
                  "type int64"},
        WrongType{R"({"data": {"itemResponse": {"list": [{"shopId": 1e3}]}}})",
                  "json: cannot unmarshal number 1000.0 into field "
                  "data.itemResponse.list[0].shopId of type int64"},
        WrongType{R"({"data": {"itemResponse": {"list": [{"imgBigUrl": 1}]}}})",
                  "json: cannot unmarshal number 1 into field "
                  "data.itemResponse.list[0].imgBigUrl of type string"},
        WrongType{R"({"data": {"itemResponse": {"list": [{"tplRecords": [{"value": 3}]}]}}})",
                  "json: cannot unmarshal number 3 into field "
                  "data.itemResponse.list[0].tplRecords[0].value of type string"},
        WrongType{R"({"data": {"itemResponse": {"list": [{"tplRecords": ["v"]}]}}})",
                  "json: cannot unmarshal string into field "
                  "data.itemResponse.list[0].tplRecords[0] of type object"}));

// Covers an empty body, a cut-off object, an HTML page in place of JSON, and a trailing comma.
TEST(SearchAnswerDecode, InvalidJsonFailsWithTheReadersMessage) {
    for (const char* body : {"", "{", "<html>502</html>", R"({"status": 1,})"}) {
        auto answer = decodeProductAnswer(body);
        ASSERT_FALSE(answer.has_value()) << body;
        // The expected text comes from parsing the same body directly, so the test checks that the
        // message is passed on unchanged without fixing the reader's wording.
        auto reader = parseJson(body);
        ASSERT_FALSE(reader.has_value()) << body;
        EXPECT_EQ(answer.error().message, reader.error().message) << body;
        EXPECT_FALSE(answer.error().message.empty()) << body;
    }
}

}  // namespace
}  // namespace qimo

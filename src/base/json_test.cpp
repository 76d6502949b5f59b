/*
 * Tests reading and writing mostly as round trips: parse a text, write it, compare the exact
 * output. This fixes the key order, the escapes and the number forms as a contract, so a change in
 * any of them shows up here. The reader's repairs and refusals are checked apart, and the last
 * test writes a document at the depth limit on a small thread stack.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include "base/text_form.hpp"

namespace qimo {
namespace {

TEST(WriteJson, SortsKeysAtEveryLevelAndEscapesHtml) {
    auto doc = parseJson(R"({"b":{"y":1,"x":[{"d":1,"c":2}]},"a":"<a&b>","B":"\u2028\u2029é"})");
    ASSERT_TRUE(doc) << doc.error().message;
    EXPECT_EQ(
        writeJson(*doc),
        R"({"B":"\u2028\u2029é","a":"\u003ca\u0026b\u003e","b":{"x":[{"c":2,"d":1}],"y":1}})");
}

TEST(WriteJson, EscapesControlCharacters) {
    std::string out;
    appendJsonString(out, std::string("a\"\\\n\r\t\x01\x1f\b", 9));
    EXPECT_EQ(out, R"("a\"\\\n\r\t\u0001\u001f\u0008")");
}

TEST(WriteJson, NumbersInShortestRoundTripForm) {
    struct Case {
        const char* in;
        const char* out;
    };
    // The rows sit on both sides of each switch in form: 1e-6 and 1e-7, 1e20 and 1e21, and 1e16,
    // where zero padding begins.
    const Case cases[] = {
        {"1", "1"},
        {"-0.5", "-0.5"},
        {"1.0", "1"},
        {"123456789", "123456789"},
        {"1e20", "100000000000000000000"},
        {"1e21", "1e+21"},
        {"1.5e300", "1.5e+300"},
        {"0.000001", "0.000001"},
        {"1e-7", "1e-7"},
        {"1.25e-10", "1.25e-10"},
        {"0.1", "0.1"},
        // above 2^53 the value is a double and rounds
        {"9007199254740993", "9007199254740992"},
        {"12345678901234567890", "12345678901234567000"},
        {"-98765432109876543210", "-98765432109876540000"},
        {"10000000000000000", "10000000000000000"},
        {"123456789012345678901234", "1.2345678901234569e+23"},
    };
    for (const auto& c : cases) {
        auto doc = parseJson(c.in);
        ASSERT_TRUE(doc) << c.in;
        EXPECT_EQ(writeJson(*doc), c.out) << c.in;
    }
}

TEST(ParseJson, ReadsInvalidUtf8AsReplacementCharacter) {
    // The literal is split because b is a hex digit and would join the \xff escape. The lone C3
    // starts a two-byte sequence, but the quote after it is no continuation byte: only C3 is
    // replaced and the string still closes.
    auto doc = parseJson(
        "{\"k\":\"a\xff"
        "b\xc3\"}");
    ASSERT_TRUE(doc) << doc.error().message;
    EXPECT_EQ((*doc)["k"],
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
}

TEST(ParseJson, LastDuplicateKeyWins) {
    auto doc = parseJson(R"({"a":1,"a":2})");
    ASSERT_TRUE(doc);
    EXPECT_EQ(writeJson(*doc), R"({"a":2})");
}

TEST(ParseJson, RejectsBadInputWithTheReaderMessage) {
    for (const char* in : {"", "{", "<html></html>", "{\"a\":}", "[1,]"}) {
        auto doc = parseJson(in);
        ASSERT_FALSE(doc) << in;
        EXPECT_FALSE(doc.error().message.empty());
        // The library's bracketed tag must have been cut from the message.
        EXPECT_EQ(doc.error().message.find("[json.exception"), std::string::npos);
    }
}

TEST(ParseJson, LimitsNestingDepth) {
    auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    // The limit itself is accepted, one level more is not.
    EXPECT_TRUE(parseJson(nested(10'000)));
    auto tooDeep = parseJson(nested(10'001));
    ASSERT_FALSE(tooDeep);
    EXPECT_NE(tooDeep.error().message.find("depth"), std::string::npos);
    // brackets inside strings do not count
    EXPECT_TRUE(parseJson("\"" + std::string(20'000, '[') + "\""));
}

TEST(WriteJson, DeepDocumentsOnASmallStack) {
    // The deepest accepted document is written without recursion: 256 KiB of stack is plenty.
    auto doc = parseJson(std::string(9'999, '[') + "{\"k\":1}" + std::string(9'999, ']'));
    // 9,999 arrays around one object make exactly 10,000 levels, the most the reader takes.
    ASSERT_TRUE(doc);
    // Lives on this test's stack and is handed to the thread by pointer, which holds because the
    // thread is joined before the results are read.
    struct Work {
        const Json* doc;
        std::string written, formatted;
    } work{&*doc, {}, {}};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // Recursing through 10,000 levels would leave about 26 bytes a level here, too little for a
    // call frame, so a recursive writer would overflow.
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void* arg) -> void* {
                      auto* w = static_cast<Work*>(arg);
                      w->written = writeJson(*w->doc);
                      // The second writer gets the same depth on the same stack.
                      w->formatted = formatPlusV(*w->doc);
                      return nullptr;
                  },
                  &work),
              0);
    pthread_attr_destroy(&attributes);
    pthread_join(thread, nullptr);
    EXPECT_EQ(work.written, std::string(9'999, '[') + "{\"k\":1}" + std::string(9'999, ']'));
    EXPECT_EQ(work.formatted, std::string(9'999, '[') + "map[k:1]" + std::string(9'999, ']'));
}

}  // namespace
}  // namespace qimo

/*
 * Pins the exact text that durations, numbers, lists and JSON values turn into, and checks that
 * wrapping an error keeps its cause. The duration and number tests run a table of inputs through
 * one formatter; the others compare single calls.
 */
#include "base/text_form.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qimo {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, MatchesThePlainTextForm) {
    struct Case {
        std::chrono::nanoseconds in;
        const char* out;
    };
    const Case cases[] = {
        {0ns, "0s"},
        {850ns, "850ns"},
        {1us, "1µs"},
        {350500ns, "350.5µs"},
        {1234567ns, "1.234567ms"},
        {350ms, "350ms"},
        {1500ms, "1.5s"},
        {1s, "1s"},
        {123500ms, "2m3.5s"},
        {1h, "1h0m0s"},
        {3661s + 1ns, "1h1m1.000000001s"},
        {-1500ms, "-1.5s"},
    };
    for (const auto& c : cases) {
        // The nanosecond count tells which row failed, since all rows share this one expectation.
        EXPECT_EQ(formatDuration(c.in), c.out) << c.in.count();
    }
}

TEST(FormatNumber, UsesExponentOutsideTheUsualMagnitudes) {
    struct Case {
        double in;
        const char* out;
    };
    // Rows sit on both sides of each switch: 123456 (exponent 5) stays plain and 1e6 does not;
    // 0.0001 (exponent -4) stays plain and 0.00001 does not.
    const Case cases[] = {
        {0, "0"},           {1, "1"},           {-2.5, "-2.5"},
        {123456, "123456"}, {1e6, "1e+06"},     {1234567, "1.234567e+06"},
        {0.0001, "0.0001"}, {0.00001, "1e-05"}, {1e21, "1e+21"},
        {0.1, "0.1"},       {1e100, "1e+100"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatNumber(c.in), c.out);
    }
}

TEST(FormatLists, JoinWithSingleSpacesInBrackets) {
    EXPECT_EQ(formatErrorList({}), "[]");
    // Messages go in unquoted, so the errors "a b" and "c" read like three entries.
    EXPECT_EQ(formatErrorList({Error{"a b", nullptr}, Error{"c", nullptr}}), "[a b c]");
    EXPECT_EQ(formatTextList({"x"}), "[x]");
}

TEST(FormatPlusV, WritesNestedMapsInKeyOrder) {
    auto doc = nlohmann::json::parse(
        R"({"status":0,"msg":"登录失效","data":{"z":true,"a":null,"list":[1,"two",{"k":2.5}]}})");
    EXPECT_EQ(formatPlusV(doc),
              "map[data:map[a:<nil> list:[1 two map[k:2.5]] z:true] msg:登录失效 status:0]");
    EXPECT_EQ(formatPlusV(nlohmann::json::object()), "map[]");
    // A JSON integer follows the same exponent rule as a double: 123456789 has exponent 8.
    EXPECT_EQ(formatPlusV(nlohmann::json::parse(R"({"n":123456789})")), "map[n:1.23456789e+08]");
}

TEST(ErrorWrap, KeepsTheCause) {
    Error cause{"unexpected end of input", nullptr};
    Error wrapped = wrap("解析JSON失败: ", cause);
    EXPECT_EQ(wrapped.message, "解析JSON失败: unexpected end of input");
    // ASSERT ends the test here on null, before the next line dereferences the cause.
    ASSERT_NE(wrapped.cause, nullptr);
    EXPECT_EQ(wrapped.cause->message, "unexpected end of input");
}

}  // namespace
}  // namespace qimo

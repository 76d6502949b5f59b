#include "base/log.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace qimo {
namespace {

TEST(EscapeControl, KeepsEveryRecordOnOneLine) {
    EXPECT_EQ(escapeControl("a\nb\r\tc\x01\x7f" "中"), "a\\nb\\r\\tc\\x01\\x7f中");
    EXPECT_EQ(escapeControl("plain text"), "plain text");
}

TEST(LogLine, PrefixesLocalTimeAndEndsWithOneNewline) {
    testing::internal::CaptureStderr();
    logLine("收到请求 - 商品ID: 12\n3");
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(
        out, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} 收到请求 - 商品ID: 12\\n3\n)")))
        << out;
}

TEST(LogLine, GoesToTheSinkWhileOneIsSet) {
    std::vector<std::string> seen;
    setLogSink([](std::string_view line, void* ctx) {
        static_cast<std::vector<std::string>*>(ctx)->emplace_back(line);
    }, &seen);
    logf("[INFO] 获取到 {} 个代理", 2);
    setLogSink(nullptr, nullptr);
    EXPECT_EQ(seen, std::vector<std::string>{"[INFO] 获取到 2 个代理"});
}

}  // namespace
}  // namespace qimo

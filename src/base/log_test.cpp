#include "base/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace qimo {
namespace {

TEST(EscapeControl, KeepsEveryRecordOnOneLine) {
    EXPECT_EQ(escapeControl("a\nb\r\tc\x01\x7f"
                            "中"),
              "a\\nb\\r\\tc\\x01\\x7f中");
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
    setLogSink([](std::string_view line,
                  void* ctx) { static_cast<std::vector<std::string>*>(ctx)->emplace_back(line); },
               &seen);
    logf("[INFO] 获取到 {} 个代理", 2);
    setLogSink(nullptr, nullptr);
    EXPECT_EQ(seen, std::vector<std::string>{"[INFO] 获取到 2 个代理"});
}

// A pipe whose reading end the test holds; the writer is pointed at its writing end.
struct Pipe {
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        in = fds[0];
        out = fds[1];
    }
    ~Pipe() {
        ::close(in);
        ::close(out);
    }
    // Everything written so far (the writing end stays open).
    std::string drain() const {
        std::string text;
        char buffer[65536];
        ::fcntl(in, F_SETFL, O_NONBLOCK);
        for (ssize_t n; (n = ::read(in, buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }
    int in = -1;
    int out = -1;
};

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

TEST(LogWriter, WritesEveryLineInOrderToItsStream) {
    Pipe err;
    Pipe out;
    startLogWriter(LogWriterOptions{.errFd = err.out, .outFd = out.out});
    for (int i = 0; i < 100; ++i) logf("第 {} 行\n续", i);
    stdoutLine("[DEBUG] 使用的ISBN:  978");
    ASSERT_TRUE(flushLog(std::chrono::seconds(20)));
    stopLogWriter(std::chrono::seconds(20));

    std::vector<std::string> lines = splitLines(err.drain());
    ASSERT_EQ(lines.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE(std::regex_match(lines[static_cast<std::size_t>(i)],
                                     std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} 第 )" +
                                                std::to_string(i) + R"( 行\\n续)")))
            << lines[static_cast<std::size_t>(i)];
    }
    EXPECT_EQ(out.drain(), "[DEBUG] 使用的ISBN:  978\n");
}

// A reader that stops reading must not stop the loggers: lines past the queue's room are dropped,
// counted, and reported in one line once the reader reads again.
TEST(LogWriter, AStalledReaderCostsLinesNotTime) {
    Pipe err;
    ASSERT_GT(::fcntl(err.out, F_SETPIPE_SZ, 4096), 0);
    const std::uint64_t droppedBefore = logLinesDropped();
    startLogWriter(
        LogWriterOptions{.errFd = err.out, .outFd = err.out, .capacityBytes = 16 * 1024});

    // Nobody reads the pipe while 5,000 lines are logged; a blocking logger would never return.
    constexpr int kLines = 5000;
    auto logging = std::async(std::launch::async, [] {
        for (int i = 0; i < kLines; ++i) logf("line {} {}", i, std::string(40, 'x'));
    });
    ASSERT_EQ(logging.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const std::uint64_t dropped = logLinesDropped() - droppedBefore;
    EXPECT_GT(dropped, 0u);

    // The reader catches up: what was kept comes out in order, then the count of what was not.
    std::string text;
    for (int i = 0; i < 2000 && !flushLog(std::chrono::milliseconds(0)); ++i) {
        text += err.drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(flushLog(std::chrono::seconds(20)));
    stopLogWriter(std::chrono::seconds(20));
    text += err.drain();

    const std::regex data(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} line (\d+) x+)");
    const std::regex report(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (\d+) 条日志被丢弃)");
    std::uint64_t written = 0;
    std::uint64_t reported = 0;
    long last = -1;
    for (const std::string& line : splitLines(text)) {
        std::smatch match;
        if (std::regex_match(line, match, data)) {
            const long index = std::stol(match[1]);
            EXPECT_GT(index, last) << "out of order: " << line;
            last = index;
            ++written;
        } else if (std::regex_match(line, match, report)) {
            reported += std::stoull(match[1]);
        } else {
            ADD_FAILURE() << "not a whole line: " << line;
        }
    }
    EXPECT_EQ(reported, dropped);
    EXPECT_EQ(written + dropped, static_cast<std::uint64_t>(kLines));
}

}  // namespace
}  // namespace qimo

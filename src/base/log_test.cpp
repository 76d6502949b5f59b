#include "base/log.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"

namespace qimo {
namespace {

TEST(EscapeControl, KeepsEveryRecordOnOneLine) {
    EXPECT_EQ(escapeControl("a\nb\r\tc\x01\x7f"
                            "中"),
              "a\\nb\\r\\tc\\x01\\x7f中");
    EXPECT_EQ(escapeControl("plain text"), "plain text");
}

// C1 controls and bytes that are not UTF-8 would reach a terminal or a log reader as they are;
// ordinary text, Chinese above all, must come through byte for byte.
TEST(EscapeControl, EscapesC1ControlsAndInvalidUtf8AndKeepsEveryOtherCharacter) {
    const std::string fffd = "\xEF\xBF\xBD";  // U+FFFD
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"鲁迅 呐喊 人民文学出版社 ISBN 9787020002207",
         "鲁迅 呐喊 人民文学出版社 ISBN 9787020002207"},
        {"\xC2\xA0é ÿ \xC4\x80 😀 \xEF\xBF\xBD", "\xC2\xA0é ÿ \xC4\x80 😀 \xEF\xBF\xBD"},
        {"a\xC2\x85"
         "b",
         "a\\u0085b"},                                                  // NEL, a line break
        {"\xC2\x80\xC2\x9B[31m\xC2\x9F", "\\u0080\\u009b[31m\\u009f"},  // CSI
        {"a\xE2\x80\xA8"
         "b\xE2\x80\xA9",
         "a\\u2028b\\u2029"},
        {"\x9B"
         "[31m",
         fffd + "[31m"},  // a lone C1 byte
        {"\xFF\xFE", fffd + fffd},
        {"\xE4\xB8", fffd + fffd},  // cut short
        {"\xE4\xB8"
         "x\xE4\xB8\xAD",
         fffd + fffd + "x中"},
        {"\xC0\xAF", fffd + fffd},                        // overlong
        {"\xED\xA0\x80", fffd + fffd + fffd},             // a surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escapeControl(c.in), c.out) << c.in;
        // The JSON form's reading of the same bytes.
        if (c.out.find('\\') == std::string::npos) {
            EXPECT_EQ(sanitizeUtf8(c.in), c.out) << c.in;
        }
    }
}

TEST(LogLine, PrefixesLocalTimeAndEndsWithOneNewline) {
    ::testing::internal::CaptureStderr();
    logLine("收到请求 - 商品ID: 12\n3");
    std::string out = ::testing::internal::GetCapturedStderr();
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

// A level writes the prefix these lines have always had, before the message, in every overload.
TEST(LogLine, ALevelWritesItsPrefixBeforeTheMessage) {
    const std::pair<LogLevel, const char*> cases[] = {
        {LogLevel::debug, "[DEBUG] "},
        {LogLevel::info, "[INFO] "},
        {LogLevel::warn, "[WARN] "},
        {LogLevel::error, "[ERROR] "},
    };
    std::vector<std::string> seen;
    setLogSink([](std::string_view line,
                  void* ctx) { static_cast<std::vector<std::string>*>(ctx)->emplace_back(line); },
               &seen);
    const RequestTag tag{"req-1", "isbn"};
    for (const auto& [level, prefix] : cases) {
        seen.clear();
        logLine(level, "代理\n");
        logLine(level, tag, "代理");
        logf(level, "获取到 {} 个代理", 2);
        logf(level, tag, "获取到 {} 个代理", 2);
        const std::string p = prefix;
        EXPECT_EQ(seen, (std::vector<std::string>{p + "代理\\n", p + "代理", p + "获取到 2 个代理",
                                                  p + "获取到 2 个代理"}))
            << prefix;
    }
    setLogSink(nullptr, nullptr);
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

// Fills the pipe until a write would block, so the next blocking write waits for a reader.
std::size_t fill(const Pipe& pipe) {
    const int flags = ::fcntl(pipe.out, F_GETFL);
    ::fcntl(pipe.out, F_SETFL, flags | O_NONBLOCK);
    const std::string chunk(4096, '.');
    std::size_t filled = 0;
    for (ssize_t n; (n = ::write(pipe.out, chunk.data(), chunk.size())) > 0;)
        filled += static_cast<std::size_t>(n);
    ::fcntl(pipe.out, F_SETFL, flags);
    return filled;
}

std::size_t bytesInPipe(const Pipe& pipe) {
    int bytes = 0;
    ::ioctl(pipe.in, FIONREAD, &bytes);
    return static_cast<std::size_t>(bytes);
}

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

namespace qimo {
namespace {

using namespace std::chrono_literals;

// The queue's bound holds while the reader is stuck, counting the batch the writer took and is
// still writing: what was accepted and has not reached the pipe is never more than the bound.
TEST(LogWriter, HoldsNoMoreThanItsBoundWhileTheReaderIsStuck) {
    Pipe err;
    const int pipeSize = ::fcntl(err.out, F_SETPIPE_SZ, 4096);
    ASSERT_GT(pipeSize, 0);
    const std::size_t filler = fill(err);
    constexpr std::size_t kCapacity = 64 * 1024;
    const std::uint64_t droppedBefore = logLinesDropped();
    startLogWriter(
        LogWriterOptions{.errFd = err.out, .outFd = err.out, .capacityBytes = kCapacity});

    const std::string message(1000, 'x');
    const std::size_t lineSize = std::string_view("2026/12/16 23:40:01 ").size() + 1000 + 1;
    std::uint64_t logged = 0;
    std::size_t taken = 0;  // bytes the test read from the pipe
    // Each round: the reader takes what the pipe holds, the writer goes on until the pipe is full
    // again (taking the queue as its next batch once it is done with the last), and the loggers
    // offer more than the bound meanwhile.
    for (int round = 0; round < 40; ++round) {
        taken += err.drain().size();
        for (int i = 0; i < 2000 && bytesInPipe(err) < static_cast<std::size_t>(pipeSize); ++i)
            std::this_thread::sleep_for(1ms);
        for (int i = 0; i < 200; ++i, ++logged) logLine(message);

        const std::uint64_t accepted = logged - (logLinesDropped() - droppedBefore);
        const std::size_t written = taken + bytesInPipe(err) - filler;
        ASSERT_LE(accepted * lineSize, written + kCapacity)
            << "round " << round << ": " << accepted * lineSize - written
            << " bytes of accepted lines held by the log";
    }

    for (int i = 0; i < 2000 && !flushLog(0ms); ++i) {
        err.drain();
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(flushLog(20s));
    stopLogWriter(20s);
}

// At exit a writer stuck on a reader that never reads is cut loose. A thread that logs after that
// must not wait on the same reader (here standard error itself is the pipe nobody reads): its
// lines are dropped and counted.
TEST(LogWriter, LinesAfterTheWriterWasCutLooseNeverBlock) {
    Pipe err;
    fill(err);
    // The writer left stuck on the pipe meets its closed read end when the test ends, at a
    // moment nobody can wait for: the signal stays ignored for the rest of this process.
    std::signal(SIGPIPE, SIG_IGN);
    const int savedStderr = ::dup(2);
    ASSERT_GE(savedStderr, 0);
    ASSERT_EQ(::dup2(err.out, 2), 2);
    startLogWriter();
    logLine("stuck");  // the writer takes it and waits on the full pipe
    stopLogWriter(100ms);

    const std::uint64_t droppedBefore = logLinesDropped();
    std::promise<void> logged;
    std::future<void> done = logged.get_future();
    std::thread logger([&] {
        logLine("after the cut");
        logf("{} more", 1);
        logged.set_value();
    });
    const bool returned = done.wait_for(10s) == std::future_status::ready;
    // A logger that blocked is let go by reading the pipe, so the test ends either way.
    while (done.wait_for(10ms) != std::future_status::ready) err.drain();
    logger.join();
    ::dup2(savedStderr, 2);
    ::close(savedStderr);

    EXPECT_TRUE(returned) << "a line logged after the cut waited on the stuck reader";
    EXPECT_EQ(logLinesDropped() - droppedBefore, 2u);
    // A new writer takes over: lines are written again.
    Pipe next;
    startLogWriter(LogWriterOptions{.errFd = next.out, .outFd = next.out});
    logLine("again");
    ASSERT_TRUE(flushLog(20s));
    stopLogWriter(20s);
    EXPECT_THAT(next.drain(), ::testing::EndsWith(" again\n"));
}

// The ISBN line on standard output and both log forms escape one text alike.
TEST(LogWriter, BothFormsAndStandardOutputEscapeAlike) {
    Pipe err;
    Pipe out;
    startLogWriter(LogWriterOptions{.errFd = err.out, .outFd = out.out});
    const std::string raw = "978\xC2\x9B[2J\xFF 呐喊\n";
    const std::string escaped = "978\\u009b[2J\xEF\xBF\xBD 呐喊\\n";
    logLine(raw);
    setLogFormat(LogFormat::json);
    logLine(raw);
    setLogFormat(LogFormat::text);
    stdoutLine("[DEBUG] 使用的ISBN:  " + raw);
    ASSERT_TRUE(flushLog(20s));
    stopLogWriter(20s);

    const std::vector<std::string> lines = splitLines(err.drain());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], ::testing::EndsWith(" " + escaped));
    const Result<Json> json = parseJson(lines[1]);
    ASSERT_TRUE(json.has_value()) << lines[1];
    EXPECT_EQ(json->at("msg"), escaped);
    EXPECT_EQ(out.drain(), "[DEBUG] 使用的ISBN:  " + escaped + "\n");
}

}  // namespace
}  // namespace qimo

// The hop's response reading without sockets: every way a body is framed and encoded, the size
// limit on the head, on the bytes read and on what they inflate to, fed whole and byte by byte.

#include "client/response_reader.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "client/inflate.hpp"

namespace qimo {
namespace {

using Failure = ResponseReader::Failure;
using State = ResponseReader::State;

// data compressed with zlib's window bits: 31 gzip, 15 zlib, -15 raw deflate.
std::string compressed(const std::string& data, int windowBits) {
    // Zeroed allocator fields make zlib use its own malloc and free.
    z_stream z{};
    EXPECT_EQ(
        deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY),
        Z_OK);
    // deflateBound gives the most that this input can compress to, so a single deflate call with
    // Z_FINISH has room to reach Z_STREAM_END. The string is then cut to the bytes really written.
    std::string out(deflateBound(&z, data.size()), '\0');
    // zlib's input pointer isn't const by default; deflate only reads through it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Frames body as HTTP chunks of at most size bytes, with the sizes in hex. 3000 bytes at 700 make
// four chunks headed "2bc" and a last one of 200 headed "c8". An empty body gives the closing
// chunk alone; size must not be 0, or the loop would never advance.
std::string chunked(const std::string& body, std::size_t size) {
    std::string out;
    for (std::size_t at = 0; at < body.size(); at += size) {
        const std::string piece = body.substr(at, size);
        out += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
    }
    return out + "0\r\n\r\n";
}

// Copies of what the reader holds, because the reader itself dies when read() returns.
struct Outcome {
    State state;
    Failure failure;
    std::string status;
    std::string body;
    std::vector<std::string> setCookies;
    std::string location;
};

// Feeds the bytes in pieces, keeping what the reader left as a hop does, then closes.
Outcome read(const std::string& bytes, std::uint64_t limit, std::size_t piece) {
    // One number bounds both head and body, so a case with a small limit must also fit its head
    // within it.
    ResponseReader reader({.head = limit, .body = limit});
    std::string pending;
    for (std::size_t at = 0; at < bytes.size() && reader.state() == State::reading; at += piece) {
        pending += bytes.substr(at, piece);
        // While it is still reading, the reader takes the whole piece and keeps the unparsed part
        // itself, so pending is emptied each round. Bytes stay here only when the response ended
        // or failed within the piece.
        pending.erase(0, reader.feed(pending));
    }
    // Does nothing once the reader is done or failed. Otherwise it completes a body that runs to
    // the close, or turns an unfinished response into a failure.
    reader.peerClosed();
    return Outcome{reader.state(), reader.failure(),    reader.status(),
                   reader.body(),  reader.setCookies(), reader.location()};
}

TEST(ResponseReader, FramingsEncodingsAndLimits) {
    // The two lengths sit on the limits used below: 3000 passes at 3000 and fails at 2999, and
    // 200000 inflated bytes pass at 200000 and fail at 199999.
    const std::string text(3000, 'j');
    const std::string many(200000, 'z');
    struct Case {
        const char* name;
        std::string bytes;
        std::uint64_t limit;
        Failure failure;
        // Null for the failing cases, and then neither status nor body is compared, since how much
        // of them was stored before the failure isn't part of the expectation.
        const char* status;  // when it arrives
        std::string body;
    };
    // A gzip body cut short without Content-Length fails as decoding, not truncated: for HTTP the
    // close is a proper end, and only the inflater's finish() notices that its stream is
    // incomplete. With Content-Length, as in "cut mid body", the parser itself misses bytes.
    const std::vector<Case> cases = {
        {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 100, Failure::none,
         "200 OK", "hello"},
        {"reason as received", "HTTP/1.1 404 Nope Not Here\r\nContent-Length: 4\r\n\r\ngone", 100,
         Failure::none, "404 Nope Not Here", "gone"},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(text, 700),
         5000, Failure::none, "200 OK", text},
        {"read to the close", "HTTP/1.0 200 OK\r\n\r\n" + text, 5000, Failure::none, "200 OK",
         text},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", 100, Failure::none, "204 No Content", ""},
        {"interim answer skipped",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", 100,
         Failure::none, "201 Created", "ok"},
        {"gzip",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunked(compressed(many, 31), 999),
         200000, Failure::none, "200 OK", many},
        {"zlib deflate",
         fmt::format("HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nContent-Length: {}\r\n\r\n",
                     compressed(text, 15).size()) +
             compressed(text, 15),
         5000, Failure::none, "200 OK", text},
        {"raw deflate",
         fmt::format("HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nContent-Length: {}\r\n\r\n",
                     compressed(text, -15).size()) +
             compressed(text, -15),
         5000, Failure::none, "200 OK", text},
        {"other encoding passed through",
         "HTTP/1.1 200 OK\r\nContent-Encoding: br\r\nContent-Length: 3\r\n\r\nabc", 100,
         Failure::none, "200 OK", "abc"},
        {"body at the limit",
         fmt::format("HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n{}", text), 3000,
         Failure::none, "200 OK", text},
        {"announced body over the limit",
         fmt::format("HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n{}", text), 2999,
         Failure::bodyTooLarge, nullptr, ""},
        {"chunked body over the limit",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(text, 100), 2999,
         Failure::bodyTooLarge, nullptr, ""},
        {"body to the close over the limit", "HTTP/1.0 200 OK\r\n\r\n" + text, 2999,
         Failure::bodyTooLarge, nullptr, ""},
        {"gzip inflating past the limit",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunked(compressed(many, 31), 999),
         199999, Failure::bodyTooLarge, nullptr, ""},
        {"head over the limit", "HTTP/1.1 200 OK\r\nX-Pad: " + text + "\r\n\r\n", 1000,
         Failure::headersTooLarge, nullptr, ""},
        {"cut mid body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf", 100,
         Failure::truncated, nullptr, ""},
        {"gzip cut short",
         "HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + compressed(many, 31).substr(0, 40),
         200000, Failure::decoding, nullptr, ""},
        {"gzip of two members",
         fmt::format("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: {}\r\n\r\n",
                     compressed(text, 31).size() + compressed(many, 31).size()) +
             compressed(text, 31) + compressed(many, 31),
         300000, Failure::none, "200 OK", text + many},
        {"gzip member followed by bytes that are none",
         "HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + compressed(text, 31) + "junk!",
         300000, Failure::decoding, nullptr, ""},
        {"chunk extensions and a trailer of sane size",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;name=value\r\nabc\r\n0\r\n"
         "X-Sum: 1\r\nSet-Cookie: late=1\r\n\r\n",
         100, Failure::none, "200 OK", "abc"},
        {"corrupt gzip",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\nnope", 100,
         Failure::decoding, nullptr, ""},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", 100, Failure::malformed, nullptr, ""},
        {"nothing at all", "", 100, Failure::truncated, nullptr, ""},
    };
    for (const Case& c : cases) {
        // The first size feeds the entire response at once, and its + 1 keeps the step above zero
        // for the case without bytes. Sizes 1 and 7 split status lines, chunk lines and compressed
        // data at different places, so the bytes kept between feeds are exercised too.
        for (std::size_t piece : {c.bytes.size() + 1, std::size_t{1}, std::size_t{7}}) {
            SCOPED_TRACE(fmt::format("{}, pieces of {}", c.name, piece));
            const Outcome got = read(c.bytes, c.limit, piece);
            // The kind of failure can depend on the pieces: a parse error during feed() is
            // malformed, but one that shows up in peerClosed() is reported as truncated.
            if (c.failure == Failure::malformed) {
                // Seen at once or when the peer closes, as the bytes come.
                EXPECT_EQ(got.state, State::failed);
                continue;
            }
            EXPECT_EQ(got.failure, c.failure);
            EXPECT_EQ(got.state, c.failure == Failure::none ? State::done : State::failed);
            if (c.status == nullptr) continue;
            EXPECT_EQ(got.status, c.status);
            EXPECT_EQ(got.body, c.body);
        }
    }
}

// Shapes a peer can send without end: the reader gives up once it would keep more than its limit,
// whatever the pieces the bytes come in.
TEST(ResponseReader, EndlessShapesStopAtTheirLimit) {
    const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* name;
        std::string first;
        // Repeated for as long as the reader keeps reading; none of the fillers ever completes the
        // response.
        std::string filler;
        Failure failure;
        std::uint64_t keptAtMost;  // bytes fed before the failure
    };
    constexpr std::uint64_t kLimit = 2000;
    // The bounds carry a little slack. An interim head here is 28 bytes, counted as 30, and the
    // sixth one fails, so 6 * 30 = 180 covers the 168 really sent. The trailer is held to the head
    // limit, hence kLimit in its bound.
    const std::vector<Case> cases = {
        {"chunk-size line", chunkedHead + "5;ext=", "aaaa", Failure::lineTooLong,
         chunkedHead.size() + ResponseReader::kMaxChunkLineBytes + 16},
        {"last chunk's trailer", chunkedHead + "0\r\n", "X: y\r\n", Failure::trailerTooLarge,
         chunkedHead.size() + kLimit + 16},
        {"interim heads", "", "HTTP/1.1 103 Early Hints\r\n\r\n", Failure::tooManyInterim,
         (ResponseReader::kMaxInterimAnswers + 1) * 30},
        {"empty fields", "HTTP/1.1 200 OK\r\n", "a:\r\n", Failure::headersTooLarge, kLimit + 16},
    };
    for (const Case& c : cases) {
        // 4096 is more than kLimit, so a head can pass its limit within a single feed.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
            SCOPED_TRACE(fmt::format("{}, pieces of {}", c.name, piece));
            ResponseReader reader({.head = kLimit, .body = kLimit});
            std::string stream = c.first;
            std::uint64_t fed = 0;
            // The cap ends the loop even if the reader never gives up; failure() is then still
            // none and the check below reports it.
            while (reader.state() == State::reading && fed < 1'000'000) {
                while (stream.size() < piece) stream += c.filler;
                // A reader still reading returns the full piece, so fed grows each round and
                // erasing piece bytes stays in step with it.
                fed += reader.feed(std::string_view(stream).substr(0, piece));
                stream.erase(0, piece);
            }
            EXPECT_EQ(reader.failure(), c.failure) << reader.failureText();
            // The limit can be crossed anywhere within a piece, so one piece more is allowed.
            EXPECT_LE(fed, c.keptAtMost + piece);
        }
    }
}

// The reason is 601 bytes, over the cut at 512. The leading "x" shifts the two-byte characters so
// that the 256th covers bytes 512 and 513; a plain cut would split it, so the text must end at
// byte 511. The head limit of 4096 stays out of play.
TEST(ResponseReader, ALongReasonIsCutBetweenCharacters) {
    ResponseReader reader({.head = 4096, .body = 100});
    std::string accented;
    for (int i = 0; i < 300; ++i) accented += "é";  // two bytes each
    reader.feed("HTTP/1.1 502 x" + accented + "\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(reader.state(), State::done);
    // "502 " + "x" + 255 whole characters (511 bytes) + the mark.
    EXPECT_EQ(reader.status(), "502 x" + accented.substr(0, 510) + "…");
}

// Field names match in either case, and each Set-Cookie stays an entry of its own, in order of
// arrival. Pieces of 3 split names and values across feeds.
TEST(ResponseReader, HeadTellsCookiesAndLocation) {
    const Outcome got = read(
        "HTTP/1.1 302 Found\r\nSet-Cookie: a=1; Path=/\r\nLocation: /next?x=1\r\nset-cookie: "
        "b=2\r\nContent-Length: 0\r\n\r\n",
        1000, 3);
    EXPECT_EQ(got.state, State::done);
    EXPECT_EQ(got.setCookies, (std::vector<std::string>{"a=1; Path=/", "b=2"}));
    EXPECT_EQ(got.location, "/next?x=1");
}

// This head has no Content-Length, so with the default shape its body would run to the close. With
// headOnly the parser is done at the blank line, and feed() returns 39 of the 41 bytes, leaving
// the last two to the caller.
TEST(ResponseReader, ATunnelAnswerIsAHeadAlone) {
    ResponseReader reader({.head = 1000, .body = 1000}, ResponseReader::Shape::headOnly);
    const std::string answer = "HTTP/1.1 200 Connection established\r\n\r\n";
    EXPECT_EQ(reader.feed(answer + "\x16\x03"), answer.size()) << "what follows is the tunnel's";
    EXPECT_EQ(reader.state(), State::done);
    EXPECT_EQ(reader.status(), "200 Connection established");
}

// Calls the inflater directly: output is filled to exactly the limit before overLimit is returned,
// the outcome which the reader reports as bodyTooLarge.
TEST(Inflater, OutputStopsAtTheLimit) {
    const std::string many(100000, 'q');
    Inflater inflater("gzip", 1000);
    std::string out;
    EXPECT_EQ(inflater.add(compressed(many, 31), out), Inflater::Outcome::overLimit);
    EXPECT_EQ(out, many.substr(0, 1000));
}

}  // namespace
}  // namespace qimo

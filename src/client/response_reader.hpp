#pragma once

// Reads one HTTP/1.x response from the bytes a peer sends, whatever carries them: the status
// line and headers, then a body sized by Content-Length, chunked or running to the close, with
// its Content-Encoding undone. No sockets here: a hop feeds what it reads, a fuzz harness feeds
// what it makes up.
//
// Every byte kept from the peer counts against a limit, whatever the shape of the bytes: the head
// (status line and fields) and the trailer against the head limit, a chunk-size line with its
// extensions against kMaxChunkLineBytes, the body as read and as inflated against the body limit,
// and at most kMaxInterimAnswers 1xx heads before the answer. Of the fields only those the
// exchange uses are kept (Set-Cookie, Location, Content-Encoding), so a flood of small fields
// costs no more than its bytes. Past any limit reading stops and the reader fails.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/error_code.hpp>

namespace qimo {

struct ResponseLimits {
    std::uint64_t head;  // status line and header fields together; the trailer likewise
    std::uint64_t body;  // body bytes as read, and what they inflate to
};

class ResponseReader {
  public:
    enum class State { reading, done, failed };
    enum class Failure {
        none,
        headersTooLarge,
        bodyTooLarge,
        lineTooLong,      // a chunk-size line
        trailerTooLarge,  // the trailer after the last chunk
        tooManyInterim,   // 1xx heads without end
        malformed,
        truncated,
        decoding,
    };
    // What the answer holds: a head and then a body, or a head alone (a proxy's answer to
    // CONNECT, after which the bytes are the tunnel's).
    enum class Shape { headAndBody, headOnly };

    static constexpr std::size_t kMaxChunkLineBytes = 4096;
    static constexpr int kMaxInterimAnswers = 5;

    explicit ResponseReader(ResponseLimits limits, Shape shape = Shape::headAndBody);
    ~ResponseReader();
    ResponseReader(const ResponseReader&) = delete;
    ResponseReader& operator=(const ResponseReader&) = delete;

    // Takes what the peer sent next, keeping (within the limits) what cannot be parsed yet;
    // returns how much of it was used: all of it, unless the response ended or failed within it.
    std::size_t feed(std::string_view bytes);
    // The peer closed its side: a body that runs to the close ends here; anything else unfinished
    // fails as truncated.
    void peerClosed();

    State state() const { return state_; }
    Failure failure() const { return failure_; }
    // Why it failed, Go-style, without the stage: "malformed HTTP response: ...",
    // "unexpected EOF", "gzip: invalid header", "chunk line too long".
    const std::string& failureText() const { return failureText_; }
    bool headComplete() const { return statusCode_ != 0; }

    int statusCode() const { return statusCode_; }
    // "404 Not Found" as received; a reason phrase past 512 bytes is cut (cutAtLength).
    const std::string& status() const { return status_; }
    const std::vector<std::string>& setCookies() const { return setCookies_; }
    const std::string& location() const { return location_; }  // "" when none
    std::string& body() { return body_; }

  private:
    class Parser;
    friend class Parser;
    void startHead();
    void fail(Failure failure, std::string text);
    void failOnParse(const boost::system::error_code& error);
    bool keepsTooMuch(std::string_view unparsed);
    void finishBody();

    std::unique_ptr<Parser> parser_;
    ResponseLimits limits_;
    Shape shape_;
    State state_ = State::reading;
    Failure failure_ = Failure::none;
    std::string failureText_;
    bool started_ = false;  // a byte of the response arrived
    int interimAnswers_ = 0;
    std::uint64_t headTaken_ = 0;  // bytes of the head now read that the parser took
    std::string unparsed_;         // bytes fed and not yet taken by the parser
    int statusCode_ = 0;
    std::string status_;
    std::vector<std::string> setCookies_;
    std::string location_;
    std::string contentEncoding_;
    std::string body_;
};

}  // namespace qimo

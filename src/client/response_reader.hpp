#pragma once

// Reads one HTTP/1.x response from the bytes a peer sends, whatever carries them: the status
// line and headers, then a body sized by Content-Length, chunked or running to the close, with
// its Content-Encoding undone. The exchange's size limit holds for the head, for the bytes read
// and for what they inflate to; past it reading stops. Interim 1xx answers are skipped. No
// sockets here: a hop feeds what it reads, a fuzz harness feeds what it makes up.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qimo {

class ResponseReader {
  public:
    enum class State { reading, done, failed };
    enum class Failure { none, headersTooLarge, bodyTooLarge, malformed, truncated, decoding };

    // headOnly: the answer has a head and nothing more (a proxy's answer to CONNECT).
    ResponseReader(std::uint64_t limit, bool headOnly = false);
    ~ResponseReader();
    ResponseReader(const ResponseReader&) = delete;
    ResponseReader& operator=(const ResponseReader&) = delete;

    // Takes what the peer sent next; returns how much of it was used (all of it unless the
    // response ended or failed within it).
    std::size_t feed(std::string_view bytes);
    // The peer closed its side: a body that runs to the close ends here; anything else unfinished
    // fails as truncated.
    void peerClosed();

    State state() const { return state_; }
    Failure failure() const { return failure_; }
    // Why it failed, Go-style, without the stage: "malformed HTTP response \"...\"",
    // "unexpected EOF", "gzip: invalid header".
    const std::string& failureText() const { return failureText_; }
    bool headComplete() const { return statusCode_ != 0; }
    // Whether any byte of the response arrived (a peer that closes before it is another failure).
    bool started() const { return started_; }

    int statusCode() const { return statusCode_; }
    const std::string& status() const { return status_; }  // "404 Not Found" as received
    const std::vector<std::string>& setCookies() const { return setCookies_; }
    const std::string& location() const { return location_; }  // "" when none
    std::string& body() { return body_; }

  private:
    struct Parser;
    void fail(Failure failure, std::string text);
    void takeHead();
    bool drainBody();

    std::unique_ptr<Parser> parser_;
    std::uint64_t limit_;
    bool headOnly_;
    State state_ = State::reading;
    Failure failure_ = Failure::none;
    std::string failureText_;
    bool started_ = false;
    int statusCode_ = 0;
    std::string status_;
    std::vector<std::string> setCookies_;
    std::string location_;
    std::string body_;
};

}  // namespace qimo

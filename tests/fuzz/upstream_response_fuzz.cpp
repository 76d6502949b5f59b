// An upstream answer as a hop reads it from a peer: status line and headers, a body sized by
// Content-Length, chunked or running to the close, gzip or deflate undone, all under a small
// size limit; then what the exchange does with the head (its Set-Cookie values into the jar,
// its Location resolved against the hop's URL). An input without CR has its line ends read as
// CRLF, so that seeds can be written as plain text.

#include <string>
#include <string_view>

#include "client/cookie_jar.hpp"
#include "client/response_reader.hpp"
#include "client/target_url.hpp"
#include "harness.hpp"

namespace qimo::fuzz {

namespace {

// A small limit, so that inputs reach it.
constexpr std::uint64_t kLimit = 512;

struct Read {
    ResponseReader::State state;
    ResponseReader::Failure failure;
    int statusCode;
    std::string status;
    std::string body;
};

// Feeds the bytes in pieces of at most `piece`, keeping what the reader did not take as a hop
// keeps it, then says the peer closed.
Read readInPieces(std::string_view bytes, std::size_t piece, ResponseReader& reader) {
    std::string pending;
    std::size_t fed = 0;
    while (fed < bytes.size() && reader.state() == ResponseReader::State::reading) {
        const std::string_view fresh = bytes.substr(fed, piece);
        fed += fresh.size();
        pending.append(fresh);
        const std::size_t used = reader.feed(pending);
        fuzzCheck(used <= pending.size(), "the reader took more than it was given");
        pending.erase(0, used);
    }
    reader.peerClosed();
    return Read{reader.state(), reader.failure(), reader.statusCode(), reader.status(),
                reader.body()};
}

bool hasLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

void fuzzOne(std::string_view input) {
    std::string bytes(input);
    if (bytes.find('\r') == std::string::npos) {
        std::string crlf;
        for (char c : bytes) {
            if (c == '\n') crlf += '\r';
            crlf += c;
        }
        bytes = std::move(crlf);
    }

    ResponseReader whole({.head = kLimit, .body = kLimit});
    const Read once = readInPieces(bytes, bytes.size() + 1, whole);
    const std::size_t piece = input.empty() ? 1 : 1 + static_cast<unsigned char>(input[0]) % 13;
    ResponseReader pieces({.head = kLimit, .body = kLimit});
    const Read split = readInPieces(bytes, piece, pieces);

    // How the bytes arrive changes nothing.
    fuzzCheck(once.state == split.state, "the outcome depends on how the bytes arrived");
    // Bytes that cannot start a response may be seen as such early or only at the close.
    const auto malformedOrCut = [](ResponseReader::Failure failure) {
        return failure == ResponseReader::Failure::malformed ||
               failure == ResponseReader::Failure::truncated;
    };
    fuzzCheck(once.failure == split.failure ||
                  (malformedOrCut(once.failure) && malformedOrCut(split.failure)),
              "the failure depends on how the bytes arrived");
    fuzzCheck(once.statusCode == split.statusCode && once.status == split.status,
              "the status depends on how the bytes arrived");
    fuzzCheck(once.state != ResponseReader::State::done || once.body == split.body,
              "the body depends on how the bytes arrived");

    fuzzCheck(once.state != ResponseReader::State::reading, "still reading after the close");
    fuzzCheck(once.body.size() <= kLimit, "a body past the limit");
    fuzzCheck((once.state == ResponseReader::State::failed) ==
                  (once.failure != ResponseReader::Failure::none),
              "a failure without a reason or a reason without a failure");
    fuzzCheck(once.failure != ResponseReader::Failure::headersTooLarge || bytes.size() > kLimit,
              "headers too large in fewer bytes than the limit");
    fuzzCheck(once.state == ResponseReader::State::failed || whole.failureText().empty(),
              "a text without a failure");
    if (once.state == ResponseReader::State::done) {
        fuzzCheck(once.statusCode >= 100 && once.statusCode <= 999, "a status code out of range");
        fuzzCheck(once.statusCode < 100 || once.statusCode >= 200 || once.statusCode == 101,
                  "an interim answer taken for the answer");
        fuzzCheck(once.status.starts_with(std::to_string(once.statusCode)),
                  "a status text without its code");
        fuzzCheck(!hasLineBreak(once.status), "a status text with a line break");
    }
    if (!whole.headComplete()) return;

    // What the exchange does with the head.
    const Result<TargetUrl> from =
        parseTargetUrl("https://shop.example.com:8443/a/b?c=d", QueryForm::asGiven);
    fuzzCheck(from.has_value(), "the fixed URL does not parse");
    CookieJar jar;
    for (const std::string& value : whole.setCookies()) jar.take(*from, value);
    fuzzCheck(!hasLineBreak(jar.cookieHeader(*from)), "a Cookie line with a line break");
    const Result<TargetUrl> next = resolveLocation(*from, whole.location());
    if (!next) {
        fuzzCheck(!next.error().text().empty(), "a refusal without a message");
        return;
    }
    fuzzCheck(next->scheme == "http" || next->scheme == "https", "a scheme other than http(s)");
    fuzzCheck(!next->host.empty(), "a URL without a host");
    fuzzCheck(next->port > 0 && next->port <= 65535, "a port out of range");
    fuzzCheck(!next->target.empty() && !hasLineBreak(next->target) &&
                  next->target.find(' ') == std::string::npos,
              "a request target that would break the request line");
}

}  // namespace qimo::fuzz

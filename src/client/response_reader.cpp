#include "client/response_reader.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "client/inflate.hpp"

namespace qimo {

namespace http = boost::beast::http;

struct ResponseReader::Parser {
    std::unique_ptr<http::response_parser<http::buffer_body>> http;
    std::unique_ptr<Inflater> inflater;
    // Where the parser writes body bytes for a moment: only inside feed() and peerClosed(), which
    // never wait, so every reader of a thread can share one instead of holding its own while its
    // exchange waits for the peer.
    static std::array<char, 16384>& scratch() {
        thread_local std::array<char, 16384> space;
        return space;
    }

    void start(std::uint64_t limit, bool headOnly) {
        http = std::make_unique<http::response_parser<http::buffer_body>>();
        http->eager(true);
        http->header_limit(static_cast<std::uint32_t>(
            std::min<std::uint64_t>(limit, std::numeric_limits<std::uint32_t>::max())));
        http->body_limit(limit);
        // A head and nothing after it, as for an answer to HEAD.
        http->skip(headOnly);
    }
};

ResponseReader::ResponseReader(std::uint64_t limit, bool headOnly)
    : parser_(std::make_unique<Parser>()), limit_(limit), headOnly_(headOnly) {
    parser_->start(limit_, headOnly_);
}

ResponseReader::~ResponseReader() = default;

void ResponseReader::fail(Failure failure, std::string text) {
    state_ = State::failed;
    failure_ = failure;
    failureText_ = std::move(text);
}

void ResponseReader::takeHead() {
    const auto& message = parser_->http->get();
    statusCode_ = static_cast<int>(message.result_int());
    const std::string_view reason = message.reason();
    status_ = reason.empty() ? std::to_string(statusCode_)
                             : std::to_string(statusCode_) + " " + std::string(reason);
    for (const auto& field : message) {
        if (field.name() == http::field::set_cookie) setCookies_.emplace_back(field.value());
    }
    location_ = std::string(message[http::field::location]);
    parser_->inflater = std::make_unique<Inflater>(message[http::field::content_encoding], limit_);
}

// Moves what the parser wrote into the scratch buffer through the inflater into the body.
bool ResponseReader::drainBody() {
    auto& written = parser_->http->get().body();
    const std::size_t made = Parser::scratch().size() - written.size;
    written.data = nullptr;
    written.size = 0;
    if (made == 0 || !parser_->inflater) return true;
    switch (parser_->inflater->add(std::string_view(Parser::scratch().data(), made), body_)) {
        case Inflater::Outcome::ok:
            return true;
        case Inflater::Outcome::overLimit:
            fail(Failure::bodyTooLarge, "body over the limit");
            return false;
        case Inflater::Outcome::failed:
            fail(Failure::decoding, parser_->inflater->error());
            return false;
    }
    return false;
}

std::size_t ResponseReader::feed(std::string_view bytes) {
    std::size_t used = 0;
    if (!bytes.empty()) started_ = true;
    while (state_ == State::reading && used < bytes.size()) {
        auto& body = parser_->http->get().body();
        body.data = Parser::scratch().data();
        body.size = Parser::scratch().size();
        body.more = true;
        boost::beast::error_code ec;
        const std::size_t taken = parser_->http->put(
            boost::asio::const_buffer(bytes.data() + used, bytes.size() - used), ec);
        used += taken;
        if (ec == http::error::need_buffer) ec = {};
        if (!headComplete() && parser_->http->is_header_done() && ec != http::error::body_limit) {
            takeHead();
            // An interim answer (100 Continue and the like): the real one follows.
            if (statusCode_ >= 100 && statusCode_ < 200 && statusCode_ != 101) {
                statusCode_ = 0;
                status_.clear();
                setCookies_.clear();
                location_.clear();
                parser_->inflater.reset();
                parser_->start(limit_, headOnly_);
                continue;
            }
        }
        if (!drainBody()) break;
        if (ec == http::error::need_more) break;
        if (ec == http::error::header_limit) {
            fail(Failure::headersTooLarge, "head over the limit");
        } else if (ec == http::error::body_limit) {
            fail(Failure::bodyTooLarge, "body over the limit");
        } else if (ec) {
            fail(Failure::malformed, "malformed HTTP response: " + ec.message());
        } else if (parser_->http->is_done() || (headOnly_ && headComplete())) {
            if (parser_->inflater && parser_->inflater->finish() == Inflater::Outcome::failed) {
                fail(Failure::decoding, parser_->inflater->error());
            } else {
                state_ = State::done;
            }
        } else if (taken == 0) {
            break;
        }
    }
    return used;
}

void ResponseReader::peerClosed() {
    if (state_ != State::reading) return;
    if (!started_) {
        fail(Failure::truncated, "EOF");
        return;
    }
    auto& body = parser_->http->get().body();
    body.data = Parser::scratch().data();
    body.size = Parser::scratch().size();
    boost::beast::error_code ec;
    parser_->http->put_eof(ec);
    if (!drainBody()) return;
    if (ec || !parser_->http->is_done()) {
        fail(Failure::truncated, "unexpected EOF");
        return;
    }
    if (!headComplete()) {
        fail(Failure::truncated, "unexpected EOF");
        return;
    }
    if (parser_->inflater && parser_->inflater->finish() == Inflater::Outcome::failed) {
        fail(Failure::decoding, parser_->inflater->error());
        return;
    }
    state_ = State::done;
}

}  // namespace qimo

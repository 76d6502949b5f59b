#include "client/response_reader.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include "base/utf8.hpp"
#include "client/inflate.hpp"

namespace qimo {

namespace http = boost::beast::http;
using boost::beast::error_code;

namespace {

// A reason phrase longer than this is cut: it reaches answers and log lines.
constexpr std::size_t kMaxReasonBytes = 512;

bool isInterim(int code) { return code >= 100 && code < 200 && code != 101; }

}  // namespace

// Beast's parser with nothing of its own kept: the head's few fields that matter go straight to
// the reader, the body straight through the inflater into the reader's body.
class ResponseReader::Parser final : public http::basic_parser<false> {
  public:
    explicit Parser(ResponseReader& reader) : reader_(reader) {}

    std::unique_ptr<Inflater> inflater;

  private:
    void on_request_impl(http::verb /*method*/, boost::beast::string_view /*methodText*/,
                         boost::beast::string_view /*target*/, int /*version*/,
                         error_code& /*ec*/) override {}

    void on_response_impl(int code, boost::beast::string_view reason, int /*version*/,
                          error_code& /*ec*/) override {
        code_ = code;
        status_ = reason.empty()
                      ? std::to_string(code)
                      : fmt::format("{} {}", code,
                                    cutAtLength(std::string_view(reason.data(), reason.size()),
                                                kMaxReasonBytes));
    }

    void on_field_impl(http::field name, boost::beast::string_view /*nameText*/,
                       boost::beast::string_view value, error_code& /*ec*/) override {
        // The trailer's fields go by unread.
        if (is_header_done()) return;
        switch (name) {
            case http::field::set_cookie:
                reader_.setCookies_.emplace_back(value);
                break;
            case http::field::location:
                if (reader_.location_.empty()) reader_.location_.assign(value);
                break;
            case http::field::content_encoding:
                if (reader_.contentEncoding_.empty()) reader_.contentEncoding_.assign(value);
                break;
            default:
                break;
        }
    }

    // The head is whole only once every field is read.
    void on_header_impl(error_code& /*ec*/) override {
        reader_.statusCode_ = code_;
        reader_.status_ = std::move(status_);
    }

    void on_body_init_impl(const boost::optional<std::uint64_t>& /*length*/,
                           error_code& /*ec*/) override {
        inflater = std::make_unique<Inflater>(reader_.contentEncoding_, reader_.limits_.body);
    }

    std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override {
        return take(body, ec);
    }

    void on_chunk_header_impl(std::uint64_t /*size*/, boost::beast::string_view /*extensions*/,
                              error_code& /*ec*/) override {}

    std::size_t on_chunk_body_impl(std::uint64_t /*remain*/, boost::beast::string_view body,
                                   error_code& ec) override {
        return take(body, ec);
    }

    void on_finish_impl(error_code& /*ec*/) override {}

    std::size_t take(boost::beast::string_view bytes, error_code& ec) {
        switch (inflater->add(std::string_view(bytes.data(), bytes.size()), reader_.body_)) {
            case Inflater::Outcome::ok:
                return bytes.size();
            case Inflater::Outcome::overLimit:
                reader_.fail(Failure::bodyTooLarge, "body over the limit");
                break;
            case Inflater::Outcome::failed:
                reader_.fail(Failure::decoding, inflater->error());
                break;
        }
        // Any error stops the parser; the reader already says which.
        ec = http::error::body_limit;
        return 0;
    }

    ResponseReader& reader_;
    int code_ = 0;
    std::string status_;
};

ResponseReader::ResponseReader(ResponseLimits limits, Shape shape)
    : limits_(limits), shape_(shape) {
    startHead();
}

ResponseReader::~ResponseReader() = default;

void ResponseReader::startHead() {
    headTaken_ = 0;
    statusCode_ = 0;
    status_.clear();
    setCookies_.clear();
    location_.clear();
    contentEncoding_.clear();
    parser_ = std::make_unique<Parser>(*this);
    parser_->eager(true);
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<std::uint64_t>(limits_.head, std::numeric_limits<std::uint32_t>::max())));
    parser_->body_limit(limits_.body);
    parser_->skip(shape_ == Shape::headOnly);
}

void ResponseReader::fail(Failure failure, std::string text) {
    if (state_ != State::reading) return;
    state_ = State::failed;
    failure_ = failure;
    failureText_ = std::move(text);
}

void ResponseReader::failOnParse(const error_code& error) {
    if (error == http::error::header_limit) {
        fail(Failure::headersTooLarge, "head over the limit");
    } else if (error == http::error::body_limit) {
        fail(Failure::bodyTooLarge, "body over the limit");
    } else {
        fail(Failure::malformed, "malformed HTTP response: " + error.message());
    }
}

// What the parser left unparsed is a line or a head still arriving; past its limit the reader
// stops rather than keep it. Beast holds the head to the head limit itself; the chunk-size line
// and the trailer it would wait for without end.
bool ResponseReader::keepsTooMuch(std::string_view unparsed) {
    if (!parser_->is_header_done()) {
        if (headTaken_ + unparsed.size() <= limits_.head) return false;
        fail(Failure::headersTooLarge, "head over the limit");
        return true;
    }
    if (unparsed.starts_with("\r\n")) unparsed.remove_prefix(2);  // the last chunk's end
    const std::size_t lineEnd = unparsed.find("\r\n");
    if (std::min(lineEnd, unparsed.size()) > kMaxChunkLineBytes) {
        fail(Failure::lineTooLong,
             fmt::format("chunk line longer than {} bytes", kMaxChunkLineBytes));
        return true;
    }
    // A whole line left unparsed is the last chunk's: the trailer follows it.
    if (lineEnd != std::string_view::npos && unparsed.size() - lineEnd - 2 > limits_.head) {
        fail(Failure::trailerTooLarge,
             fmt::format("response trailer larger than {} bytes", limits_.head));
        return true;
    }
    return false;
}

void ResponseReader::finishBody() {
    if (parser_->inflater && parser_->inflater->finish() == Inflater::Outcome::failed) {
        fail(Failure::decoding, parser_->inflater->error());
        return;
    }
    state_ = State::done;
}

std::size_t ResponseReader::feed(std::string_view bytes) {
    if (state_ != State::reading || bytes.empty()) return 0;
    started_ = true;
    // Bytes kept from before come first; most reads find none and parse in place.
    const std::size_t kept = unparsed_.size();
    if (kept > 0) unparsed_.append(bytes);
    const std::string_view input = kept > 0 ? std::string_view(unparsed_) : bytes;

    std::size_t taken = 0;
    while (state_ == State::reading && taken < input.size()) {
        // Beast reads a chunk line again after waiting for more, and once it has seen the last
        // chunk's it asserts that it is given five bytes at least ("0\r\n\r\n"): a chunked body
        // is handed over in no smaller pieces (its end always brings five).
        if (parser_->is_header_done() && parser_->chunked() && input.size() - taken < 5) break;
        // Beast holds a head to its limit only when it comes in pieces: given it whole, its status
        // line and its fields would each get the limit. Until the head is parsed it sees no more.
        // It may take the status line before the fields have all come: what it took counts too.
        const bool inHead = !parser_->is_header_done();
        std::size_t window = input.size() - taken;
        if (inHead) {
            window = static_cast<std::size_t>(
                std::min<std::uint64_t>(window, limits_.head - std::min(headTaken_, limits_.head)));
        }
        error_code ec;
        const std::size_t used =
            parser_->put(boost::asio::const_buffer(input.data() + taken, window), ec);
        taken += used;
        if (inHead) headTaken_ += used;
        if (state_ != State::reading) break;  // the body's own failure
        if (ec == http::error::need_more) {
            // A window cut at the head limit may have held the head and part of what follows:
            // the rest is offered now.
            const bool cut = window < input.size() - (taken - used);
            if (keepsTooMuch(input.substr(taken)) || !cut) break;
            continue;
        }
        if (ec) {
            failOnParse(ec);
            break;
        }
        if (parser_->is_done() && isInterim(statusCode_)) {
            // An interim answer (100 Continue and the like): the real one follows, unless the
            // peer sends nothing but these.
            if (++interimAnswers_ > kMaxInterimAnswers) {
                statusCode_ = 0;  // an interim head is no answer's head
                status_.clear();
                fail(Failure::tooManyInterim, "too many 1xx informational responses");
                break;
            }
            startHead();
            continue;
        }
        if (parser_->is_done()) {
            finishBody();
            break;
        }
        if (used == 0) break;
    }

    if (state_ != State::reading) {
        std::string().swap(unparsed_);
        return taken > kept ? taken - kept : 0;
    }
    if (kept > 0) {
        unparsed_.erase(0, taken);
    } else {
        unparsed_.assign(input.substr(taken));
    }
    return bytes.size();
}

void ResponseReader::peerClosed() {
    if (state_ != State::reading) return;
    if (!started_) {
        fail(Failure::truncated, "EOF");
        return;
    }
    error_code ec;
    parser_->put_eof(ec);
    if (state_ != State::reading) return;
    if (ec || !parser_->is_done() || !headComplete()) {
        fail(Failure::truncated, "unexpected EOF");
        return;
    }
    finishBody();
}

}  // namespace qimo

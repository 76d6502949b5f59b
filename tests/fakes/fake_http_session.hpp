#pragma once

// Internal to the fakes: one connection of the scripted server, a template over the stream type.
// fake_http_session_plain.cpp compiles the plain form whole. The TLS form, whose asynchronous
// operations alone took longer to compile than any other file of the build, is compiled in two
// halves, reading and writing, each in a file of its own that declares the other half extern.

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>

#include "fakes/fake_http_state.hpp"
#include "fakes/fakes.hpp"
#include "fakes/gzip.hpp"

namespace qimo::fakes::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// What the test sees of a request.
RecordedRequest record(const http::request<http::string_body>& req);

// The scripted answer for a request (a 404 on an unscripted path, a 500 when a responder throws).
ScriptedResponse answerFor(const ServerState& state, const RecordedRequest& req);

// The wire form of a scripted answer to req.
http::response<http::string_body> makeResponse(const http::request<http::string_body>& req,
                                               const ScriptedResponse& sr);

inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
  public:
    static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

    Session(Stream stream, std::shared_ptr<ServerState> state)
        : stream_(std::move(stream)), state_(std::move(state)), timer_(stream_.get_executor()) {}

    void start();

  private:
    // Reading: the request line and headers, then the body. Compiled with start() for each stream
    // type (the TLS form in fake_http_session_tls_read.cpp).
    void read();
    void readBody();
    void onRead(beast::error_code ec);
    void idleUntilClientLeaves();

    // Writing: the answer whole, broken or streamed, and the close after it (the TLS form in
    // fake_http_session_tls_write.cpp).
    void send();
    void write();
    void sendStream();
    void writeStream();
    void shutdown();

    // The status line and header fields of response_, as they would go out.
    std::string headerText() const {
        std::string text = "HTTP/1.1 " + std::to_string(response_.result_int()) + " " +
                           std::string(response_.reason()) + "\r\n";
        for (const auto& field : response_) {
            text += std::string(field.name_string()) + ": " + std::string(field.value()) + "\r\n";
        }
        return text + "\r\n";
    }

    // The next piece of the streamed body; "" when it is complete.
    std::string nextPiece() {
        constexpr std::uint64_t kPieceBytes = 64 * 1024;
        if (zeros_) {
            std::string piece = zeros_->next();
            streamed_ = zeros_->produced();
            return piece;
        }
        std::string piece;
        if (repeated_.empty()) repeated_ = " ";
        while (streamed_ + piece.size() < streamTotal_ && piece.size() < kPieceBytes) {
            piece += repeated_.substr(
                0, static_cast<std::size_t>(streamTotal_ - streamed_ - piece.size()));
        }
        streamed_ += piece.size();
        return piece;
    }

    void close() {
        beast::error_code ec;
        beast::get_lowest_layer(stream_).socket().close(ec);
        timer_.cancel();
    }

    Stream stream_;
    std::shared_ptr<ServerState> state_;
    asio::steady_timer timer_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::string_body> response_;
    bool closeAfter_ = false;
    ScriptedResponse::Fault fault_ = ScriptedResponse::Fault::None;
    std::optional<detail::GzipZeroStream> zeros_;
    std::uint64_t streamTotal_ = 0;
    std::uint64_t streamed_ = 0;
    std::string repeated_;
    std::function<void(std::uint64_t)> onStreamed_;
    std::string raw_;
    std::array<char, 4096> sink_{};
};

template <class Stream>
void Session<Stream>::start() {
    asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
        if constexpr (kTls) {
            auto handshake = [self] {
                self->stream_.async_handshake(ssl::stream_base::server,
                                              [self](beast::error_code ec) {
                                                  if (ec) return self->close();
                                                  self->read();
                                              });
            };
            // The client's hello has crossed the network before the server can answer it.
            if (self->state_->roundTrip.count() == 0) return handshake();
            self->timer_.expires_after(self->state_->roundTrip);
            self->timer_.async_wait([self, handshake](beast::error_code ec) {
                if (ec) return self->close();
                handshake();
            });
        } else {
            self->read();
        }
    });
}

template <class Stream>
void Session<Stream>::read() {
    parser_.emplace();
    parser_->header_limit(1024 * 1024);
    parser_->body_limit(64 * 1024 * 1024);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                                if (ec) return self->close();
                                self->readBody();
                            });
}

template <class Stream>
void Session<Stream>::readBody() {
    auto done = [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
        self->onRead(ec);
    };
    // A client that asks first (some clients do for large bodies) would otherwise wait a second.
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
        asio::async_write(
            stream_, asio::buffer(kContinue),
            [self = this->shared_from_this(), done](beast::error_code ec, std::size_t) {
                if (ec) return self->close();
                http::async_read(self->stream_, self->buffer_, *self->parser_, done);
            });
        return;
    }
    http::async_read(stream_, buffer_, *parser_, done);
}

template <class Stream>
void Session<Stream>::onRead(beast::error_code ec) {
    if (ec) return close();
    const auto req = parser_->release();
    RecordedRequest rec = record(req);
    {
        std::lock_guard lock(state_->mutex);
        state_->requests.push_back(rec);
    }
    state_->recorded.notify_all();

    const ScriptedResponse sr = answerFor(*state_, rec);
    response_ = makeResponse(req, sr);
    closeAfter_ = !req.keep_alive() || response_.need_eof();
    fault_ = sr.fault;
    if (sr.streamBytes > 0) {
        streamTotal_ = sr.streamBytes;
        streamed_ = 0;
        repeated_ = sr.gzip ? std::string() : sr.body;
        if (sr.gzip) zeros_.emplace(sr.streamBytes);
        onStreamed_ = sr.onStreamed;
    }
    const auto delay = sr.delay + state_->roundTrip;
    if (delay.count() > 0) {
        timer_.expires_after(delay);
        timer_.async_wait([self = this->shared_from_this()](beast::error_code e) {
            if (e) return self->close();
            self->send();
        });
    } else {
        send();
    }
}

template <class Stream>
void Session<Stream>::idleUntilClientLeaves() {
    stream_.async_read_some(asio::buffer(sink_),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                                if (ec) return self->close();
                                self->idleUntilClientLeaves();
                            });
}

template <class Stream>
void Session<Stream>::send() {
    if (streamTotal_ > 0) return sendStream();
    if (fault_ == ScriptedResponse::Fault::None) return write();
    // A broken peer: the headers as announced, then only part of the body or nothing.
    raw_ = headerText();
    if (fault_ == ScriptedResponse::Fault::CloseMidBody) {
        raw_ += response_.body().substr(0, response_.body().size() / 2);
    }
    asio::async_write(stream_, asio::buffer(raw_),
                      [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                          if (ec || self->fault_ == ScriptedResponse::Fault::CloseMidBody) {
                              return self->close();  // abrupt: no TLS close_notify either
                          }
                          self->idleUntilClientLeaves();
                      });
}

template <class Stream>
void Session<Stream>::write() {
    http::async_write(stream_, response_,
                      [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                          if (ec) return self->close();
                          if (self->closeAfter_) return self->shutdown();
                          self->read();
                      });
}

// A streamed body in chunks, each made only when the previous one is written: a client that
// stops reading (or closes) stops the making.
template <class Stream>
void Session<Stream>::sendStream() {
    response_.body().clear();
    response_.erase(http::field::content_length);
    if (zeros_) response_.set(http::field::content_encoding, "gzip");
    response_.set(http::field::transfer_encoding, "chunked");
    raw_ = headerText();
    writeStream();
}

template <class Stream>
void Session<Stream>::writeStream() {
    const std::string piece = nextPiece();
    if (piece.empty()) {
        raw_ += "0\r\n\r\n";
    } else {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        raw_ += size;
        raw_ += piece;
        raw_ += "\r\n";
    }
    const bool last = piece.empty();
    asio::async_write(stream_, asio::buffer(raw_),
                      [self = this->shared_from_this(), last](beast::error_code ec, std::size_t) {
                          self->raw_.clear();
                          if (ec) return self->close();
                          if (self->onStreamed_) self->onStreamed_(self->streamed_);
                          if (!last) return self->writeStream();
                          self->zeros_.reset();
                          self->streamTotal_ = 0;
                          if (self->closeAfter_) return self->shutdown();
                          self->read();
                      });
}

template <class Stream>
void Session<Stream>::shutdown() {
    if constexpr (kTls) {
        // close_notify waits for the peer's answer; a client that just drops the connection
        // must not keep this session around.
        timer_.expires_after(std::chrono::seconds(2));
        timer_.async_wait([self = this->shared_from_this()](beast::error_code e) {
            if (!e) self->close();
        });
        stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {
            self->timer_.cancel();
            self->close();
        });
    } else {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        close();
    }
}

}  // namespace qimo::fakes::detail

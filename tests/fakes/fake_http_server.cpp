// The scripted HTTP(S) server: one strand per connection on a small pool of I/O threads, so a
// delayed answer on one connection holds a timer, not a thread.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <variant>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>

#include "fakes/fakes.hpp"
#include "fakes/gzip.hpp"
#include "fakes/io_threads.hpp"
#include "fakes/listener.hpp"

namespace qimo::fakes {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

using Route = std::variant<ScriptedResponse, Responder>;

struct ServerState {
    std::optional<ssl::context> tls;
    mutable std::mutex mutex;
    mutable std::condition_variable recorded;
    std::map<std::string, Route, std::less<>> routes;
    std::vector<RecordedRequest> requests;
    std::atomic<std::size_t> accepted{0};
};

RecordedRequest record(const http::request<http::string_body>& req) {
    RecordedRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    const auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    for (const auto& field : req) {
        r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    r.body = req.body();
    return r;
}

ScriptedResponse notFound() {
    ScriptedResponse r;
    r.status = 404;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    r.body = "404 Not Found";
    return r;
}

ScriptedResponse answerFor(const ServerState& state, const RecordedRequest& req) {
    Route route;
    {
        std::lock_guard lock(state.mutex);
        const auto it = state.routes.find(req.path);
        if (it == state.routes.end()) return notFound();
        route = it->second;
    }
    if (auto* fixed = std::get_if<ScriptedResponse>(&route)) return *fixed;
    // The responder runs outside the lock: it may look at requests() itself.
    ScriptedResponse failed;
    failed.status = 500;
    try {
        return std::get<Responder>(route)(req);
    } catch (const std::exception& e) {
        failed.body = std::string("responder threw: ") + e.what();
    } catch (...) {
        failed.body = "responder threw";
    }
    return failed;
}

// The wire form of a scripted answer to req.
http::response<http::string_body> makeResponse(const http::request<http::string_body>& req,
                                               const ScriptedResponse& sr) {
    http::response<http::string_body> res;
    res.version(req.version());
    const unsigned status = sr.status >= 100 && sr.status <= 999 ? static_cast<unsigned>(sr.status) : 500;
    res.result(status);
    if (!sr.reason.empty()) {
        res.reason(sr.reason);
    } else if (http::int_to_status(status) == http::status::unknown) {
        res.reason("Unknown");
    }
    bool connectionGiven = false;
    bool encodingGiven = false;
    for (const auto& [name, value] : sr.headers) {
        res.insert(name, value);
        connectionGiven = connectionGiven || beast::iequals(name, "Connection");
        encodingGiven = encodingGiven || beast::iequals(name, "Content-Encoding");
    }
    if (sr.gzip) {
        res.body() = detail::gzipCompress(sr.body);
        if (!encodingGiven) res.set(http::field::content_encoding, "gzip");
    } else {
        res.body() = sr.body;
    }
    if (!connectionGiven) res.keep_alive(req.keep_alive());
    const bool bodyless = res.result_int() < 200 || res.result_int() == 204 || res.result_int() == 304;
    if (bodyless) {
        res.body().clear();
    } else if (res.find(http::field::content_length) == res.end() &&
               res.find(http::field::transfer_encoding) == res.end()) {
        res.content_length(res.body().size());
    }
    // A HEAD answer announces the length of the body it leaves out.
    if (req.method() == http::verb::head) res.body().clear();
    return res;
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
public:
    static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

    Session(Stream stream, std::shared_ptr<ServerState> state)
        : stream_(std::move(stream)), state_(std::move(state)), timer_(stream_.get_executor()) {}

    void start() {
        asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
            if constexpr (kTls) {
                self->stream_.async_handshake(ssl::stream_base::server,
                                              [self](beast::error_code ec) {
                                                  if (ec) return self->close();
                                                  self->read();
                                              });
            } else {
                self->read();
            }
        });
    }

private:
    void read() {
        parser_.emplace();
        parser_->header_limit(1024 * 1024);
        parser_->body_limit(64 * 1024 * 1024);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                                    if (ec) return self->close();
                                    self->readBody();
                                });
    }

    void readBody() {
        auto done = [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); };
        // A client that asks first (curl does for large bodies) would otherwise wait a second.
        if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
            asio::async_write(stream_, asio::buffer(kContinue),
                              [self = this->shared_from_this(), done](beast::error_code ec, std::size_t) {
                                  if (ec) return self->close();
                                  http::async_read(self->stream_, self->buffer_, *self->parser_, done);
                              });
            return;
        }
        http::async_read(stream_, buffer_, *parser_, done);
    }

    void onRead(beast::error_code ec) {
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
        if (sr.delay.count() > 0) {
            timer_.expires_after(sr.delay);
            timer_.async_wait([self = this->shared_from_this()](beast::error_code e) {
                if (e) return self->close();
                self->send();
            });
        } else {
            send();
        }
    }

    void send() {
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

    // The status line and header fields of response_, as they would go out.
    std::string headerText() const {
        std::string text = "HTTP/1.1 " + std::to_string(response_.result_int()) + " " +
                           std::string(response_.reason()) + "\r\n";
        for (const auto& field : response_) {
            text += std::string(field.name_string()) + ": " + std::string(field.value()) + "\r\n";
        }
        return text + "\r\n";
    }

    void idleUntilClientLeaves() {
        stream_.async_read_some(asio::buffer(sink_), [self = this->shared_from_this()](beast::error_code ec,
                                                                                       std::size_t) {
            if (ec) return self->close();
            self->idleUntilClientLeaves();
        });
    }

    // A streamed body in chunks, each made only when the previous one is written: a client that
    // stops reading (or closes) stops the making.
    void sendStream() {
        response_.body().clear();
        response_.erase(http::field::content_length);
        if (zeros_) response_.set(http::field::content_encoding, "gzip");
        response_.set(http::field::transfer_encoding, "chunked");
        raw_ = headerText();
        writeStream();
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
            piece += repeated_.substr(0, static_cast<std::size_t>(streamTotal_ - streamed_ - piece.size()));
        }
        streamed_ += piece.size();
        return piece;
    }

    void writeStream() {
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

    void write() {
        http::async_write(stream_, response_,
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              if (self->closeAfter_) return self->shutdown();
                              self->read();
                          });
    }

    void shutdown() {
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

using PlainSession = Session<beast::tcp_stream>;
using TlsSession = Session<ssl::stream<beast::tcp_stream>>;

}  // namespace

struct FakeHttpServer::Impl {
    Options options;
    std::shared_ptr<ServerState> state = std::make_shared<ServerState>();
    detail::IoThreads io;
    tcp::acceptor acceptor{io.context()};
    asio::steady_timer retryTimer{io.context()};
    std::uint16_t port = 0;

    explicit Impl(Options o) : options(std::move(o)) {
        if (options.tls) {
            const TestCa& ca = testCa();
            auto& ctx = state->tls.emplace(ssl::context::tls_server);
            ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                            ssl::context::no_sslv3);
            ctx.use_certificate_chain_file(options.untrustedCertificate ? ca.untrustedCertFile : ca.certFile);
            ctx.use_private_key_file(options.untrustedCertificate ? ca.untrustedKeyFile : ca.keyFile,
                                     ssl::context::pem);
        }
        port = detail::listenOn(acceptor, options.bindAddress, options.port);
        accept();
    }

    ~Impl() {
        io.stop();
        beast::error_code ec;
        acceptor.close(ec);
    }

    void accept() {
        detail::acceptConnections(acceptor, retryTimer, io.context(), [this](tcp::socket s) {
            state->accepted.fetch_add(1);
            if (state->tls) {
                std::make_shared<TlsSession>(
                    ssl::stream<beast::tcp_stream>(beast::tcp_stream(std::move(s)), *state->tls), state)
                    ->start();
            } else {
                std::make_shared<PlainSession>(beast::tcp_stream(std::move(s)), state)->start();
            }
        });
    }
};

FakeHttpServer::FakeHttpServer() : FakeHttpServer(Options{}) {}

FakeHttpServer::FakeHttpServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

FakeHttpServer::~FakeHttpServer() = default;

std::uint16_t FakeHttpServer::port() const { return impl_->port; }

std::string FakeHttpServer::hostPort() const {
    const auto& a = impl_->options.bindAddress;
    const bool v6 = a.find(':') != std::string::npos;
    return (v6 ? "[" + a + "]" : a) + ":" + std::to_string(impl_->port);
}

std::string FakeHttpServer::baseUrl() const {
    return (impl_->options.tls ? "https://" : "http://") + hostPort();
}

void FakeHttpServer::on(const std::string& path, ScriptedResponse response) {
    std::lock_guard lock(impl_->state->mutex);
    impl_->state->routes.insert_or_assign(path, Route(std::move(response)));
}

void FakeHttpServer::on(const std::string& path, Responder responder) {
    std::lock_guard lock(impl_->state->mutex);
    impl_->state->routes.insert_or_assign(path, Route(std::move(responder)));
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(impl_->state->mutex);
    return impl_->state->requests;
}

std::vector<RecordedRequest> FakeHttpServer::requests(std::string_view path) const {
    std::lock_guard lock(impl_->state->mutex);
    std::vector<RecordedRequest> out;
    for (const auto& r : impl_->state->requests) {
        if (r.path == path) out.push_back(r);
    }
    return out;
}

bool FakeHttpServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->state->mutex);
    return impl_->state->recorded.wait_for(lock, timeout,
                                           [&] { return impl_->state->requests.size() >= count; });
}

void FakeHttpServer::clearRequests() {
    std::lock_guard lock(impl_->state->mutex);
    impl_->state->requests.clear();
}

std::size_t FakeHttpServer::connectionsAccepted() const { return impl_->state->accepted.load(); }

}  // namespace qimo::fakes

#include "service/http_connection.hpp"

#include <array>
#include <ctime>
#include <exception>
#include <iterator>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "service/request_rules.hpp"
#include "service/request_target.hpp"

namespace qimo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Request line and headers together (431 past it). This also bounds every value a request can
// bring into a log line or an upstream URL. One request is read at a time per connection, so
// pipelined requests wait in the socket, not in our buffers.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// No endpoint reads a body; a modest one is read and dropped so the connection stays usable.
constexpr std::uint64_t kBodyLimit = 1024 * 1024;
// After the last answer on a connection, what the client still sends is read and dropped up to this
// much, so that closing does not reset the connection before the client has read the answer.
constexpr std::size_t kDiscardLimit = 1024 * 1024;

// "Date" header value, formatted once per second per I/O thread.
const std::string& httpDate() {
    thread_local std::time_t cachedSecond = -1;
    thread_local std::string cached;
    std::time_t now = std::time(nullptr);
    if (now != cachedSecond) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        char text[64];
        std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        cached.assign(text, n);
        cachedSecond = now;
    }
    return cached;
}

std::string_view reasonOf(int status) {
    auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
    return {reason.data(), reason.size()};
}

// The standard small text answers for requests that never reach a handler.
HttpResponse plainError(int status) {
    return HttpResponse{status, "text/plain; charset=utf-8", fmt::format("{} {}", status, reasonOf(status))};
}

// The 500 answer for work that threw; the exception's text may carry anything, so only the log
// sees it.
HttpResponse answerForException(std::exception_ptr error, std::string_view path) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        logf("http: 处理 {} 时发生异常: {}", path, e.what());
    } catch (...) {
        logf("http: 处理 {} 时发生未知异常", path);
    }
    return internalErrorResponse();
}

}  // namespace

Connection::Connection(HttpServer::Impl& server, IoWorker& worker, tcp::socket socket)
    : server_(server), worker_(worker), socket_(std::move(socket)) {}

Connection::~Connection() { worker_.connections.erase(this); }

void Connection::start() {
    worker_.connections.insert(this);
    readNext();
}

void Connection::closeIfIdle() {
    if (state_ == State::waiting) closeNow();
}

void Connection::closeNow() {
    state_ = State::closing;
    error_code ignored;
    socket_.close(ignored);
}

void Connection::readNext() {
    // Once the drain has begun no further request is read.
    if (server_.drainBegun) return closeNow();
    state_ = State::waiting;
    if (buffer_.size() == 0) {
        // Nothing pipelined: wait for the next request's first bytes before giving the read any
        // space, so that a connection waiting between requests holds no buffer.
        buffer_.shrink_to_fit();
        socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
            if (ec || self->state_ == State::closing) return self->closeNow();
            self->readHeader();
        });
        return;
    }
    readHeader();
}

void Connection::readHeader() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, std::size_t) { self->onHeader(ec); });
}

void Connection::onHeader(error_code ec) {
    if (ec) return onReadError(ec);
    state_ = State::busy;
    if (parser_->is_done()) return handle();

    auto& request = parser_->get();
    if (beast::iequals(request[http::field::expect], "100-continue")) {
        head_ = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::async_write(socket_, asio::buffer(head_),
                          [self = shared_from_this()](error_code writeError, std::size_t) {
                              if (writeError) return self->closeNow();
                              self->readBody();
                          });
        return;
    }
    readBody();
}

void Connection::readBody() {
    http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
        if (ec) return self->onReadError(ec);
        self->handle();
    });
}

void Connection::onReadError(error_code ec) {
    if (ec.category() != http::make_error_code(http::error::end_of_stream).category() ||
        ec == http::error::end_of_stream || ec == http::error::partial_message ||
        ec == http::error::short_read) {
        return closeNow();  // the client went away (or the drain closed an idle connection)
    }
    int status = 400;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) status = 431;
    if (ec == http::error::body_limit) status = 413;
    state_ = State::busy;
    respond(plainError(status), false, false, 11);
}

void Connection::handle() {
    auto& message = parser_->get();
    int version = static_cast<int>(message.version());
    bool keepAlive = message.keep_alive();
    bool head = message.method() == http::verb::head;

    server_.requestStarted();
    counted_ = true;
    if (version / 10 != 1) return respond(plainError(505), head, false, 11);
    // HTTP/1.1 requires a Host header.
    if (version == 11 && message.find(http::field::host) == message.end()) {
        return respond(plainError(400), head, false, version);
    }
    auto target = splitTarget(std::string_view(message.target().data(), message.target().size()));
    if (!target) return respond(plainError(400), head, false, version);

    HttpRequest request{std::string(message.method_string()), std::move(target->path),
                        std::move(target->query), std::string(message[http::field::authorization])};
    parser_.reset();  // the answer no longer needs the message

    HandlerOutcome outcome;
    try {
        outcome = server_.handler(request);
    } catch (...) {
        outcome = answerForException(std::current_exception(), request.path);
    }
    if (auto* immediate = std::get_if<HttpResponse>(&outcome)) {
        return respond(*immediate, head, keepAlive, version);
    }
    runDeferred(std::move(std::get<DeferredWork>(outcome)), std::move(request.path), head, keepAlive,
                version);
}

// The work runs on this connection's I/O thread, so its exchanges share that thread's client. It
// holds the connection: a client that hangs up meanwhile only makes the final write fail.
void Connection::runDeferred(DeferredWork work, std::string path, bool head, bool keepAlive, int version) {
    asio::co_spawn(socket_.get_executor(), std::move(work),
                   [self = shared_from_this(), path = std::move(path), head, keepAlive,
                    version](std::exception_ptr error, HttpResponse response) {
                       if (error) response = answerForException(error, path);
                       self->respond(response, head, keepAlive, version);
                   });
}

void Connection::respond(const HttpResponse& response, bool head, bool keepAlive, int version) {
    // During the drain this answer is the connection's last.
    if (server_.drainBegun) keepAlive = false;
    head_.clear();
    fmt::format_to(std::back_inserter(head_),
                   "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nDate: {}\r\nContent-Length: {}\r\n",
                   response.status, reasonOf(response.status), response.contentType, httpDate(),
                   response.body.size());
    if (!keepAlive) {
        head_ += "Connection: close\r\n";
    } else if (version == 10) {
        head_ += "Connection: keep-alive\r\n";
    }
    for (const auto& [name, value] : response.headers) {
        fmt::format_to(std::back_inserter(head_), "{}: {}\r\n", name, value);
    }
    head_ += "\r\n";
    // A HEAD answer carries the headers of the would-be body, Content-Length included, and no body.
    body_ = head ? std::string() : response.body;
    keepAlive_ = keepAlive;

    std::array<asio::const_buffer, 2> buffers{asio::buffer(head_), asio::buffer(body_)};
    asio::async_write(socket_, buffers,
                      [self = shared_from_this()](error_code ec, std::size_t) { self->onWritten(ec); });
}

void Connection::onWritten(error_code ec) {
    if (counted_) {
        counted_ = false;
        server_.requestFinished();
    }
    if (ec) return closeNow();
    if (keepAlive_) {
        // A connection waiting for its next request keeps nothing of its last answer: thousands
        // may wait at once.
        body_ = std::string();
        head_ = std::string();
        return readNext();
    }
    // Half-close, then read until the client closes so the answer is not lost to a reset.
    state_ = State::closing;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    discarded_ = 0;
    discardUntilClosed();
}

void Connection::discardUntilClosed() {
    buffer_.consume(buffer_.size());
    socket_.async_read_some(buffer_.prepare(16 * 1024), [self = shared_from_this()](error_code ec, std::size_t n) {
        self->discarded_ += n;
        if (ec || self->discarded_ > kDiscardLimit) return self->closeNow();
        self->discardUntilClosed();
    });
}

}  // namespace qimo

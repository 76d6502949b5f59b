#include "http/connection.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <ctime>
#include <exception>
#include <iterator>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>

#include "base/log.hpp"
#include "http/request_id.hpp"
#include "http/request_target.hpp"
#include "http/socket_facts.hpp"

namespace qimo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Request line and headers together (431 past it). This also bounds every value a request can
// bring into a log line or an upstream URL. One request is parsed at a time per connection: the
// next ones wait in the socket, or, while a request is worked on, in the buffer up to
// kPipelinedLimit.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// No endpoint reads a body; a modest one is read and dropped so the connection stays usable.
constexpr std::uint64_t kBodyLimit = std::uint64_t{1024} * 1024;
// After the last answer on a connection, what the client still sends is read and dropped up to this
// much, and for at most kLinger, so that closing does not reset the connection before the client
// has read the answer (nginx lingers 5 s the same way).
constexpr std::size_t kDiscardLimit = std::size_t{1024} * 1024;
constexpr std::chrono::seconds kLinger{5};
// While a request is worked on, bytes of the next (pipelined) request are taken into the buffer up
// to this much, so the socket stops being readable and a hang-up can still be seen behind them.
constexpr std::size_t kPipelinedLimit = kHeaderLimit;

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
    return HttpResponse{status, std::string(kPlainTextContentType),
                        fmt::format("{} {}", status, reasonOf(status))};
}

// What work that threw is answered with is the server's to say (its configuration); the
// exception's text may carry anything, so only the log sees it.
void logException(const std::exception_ptr& error, std::string_view path, const RequestTag& tag) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        logf(tag, "http: 处理 {} 时发生异常: {}", path, e.what());
    } catch (...) {
        logf(tag, "http: 处理 {} 时发生未知异常", path);
    }
}

// An error of Beast's HTTP parser (the request was malformed or cut short), not of the socket.
bool isParseError(const error_code& ec) {
    static const boost::system::error_category& parser =
        http::make_error_code(http::error::end_of_stream).category();
    return ec.category() == parser;
}

// The client closed or reset the connection (or it was closed under the read): nobody to answer.
bool clientWentAway(const error_code& ec) {
    if (!isParseError(ec)) return true;
    return ec == http::error::end_of_stream || ec == http::error::partial_message ||
           ec == http::error::short_read;
}

}  // namespace

Connection::Connection(ConnectionHost& server, IoWorker& worker, tcp::socket socket)
    : server_(server), worker_(worker), socket_(std::move(socket)) {}

Connection::~Connection() {
    // Still open only when the context goes with work pending: nothing may be posted then.
    if (open_) close(true);
}

void Connection::start() {
    worker_.connections.insert(this);
    // Reads of our own (the head, the hang-up watch) must never block the I/O thread.
    error_code ignored;
    socket_.non_blocking(true, ignored);
    // The first request must have arrived within the head's limit from the accept. A client that
    // waited in the listen queue has had that long to send, too.
    const auto now = Clock::now();
    enter(Phase::fresh, deadlineAfter(server_.config.limits.header, now),
          now - sinceLastData(socket_.native_handle()));
    readNext();
}

Connection::Clock::time_point Connection::deadlineAfter(Clock::duration limit,
                                                        Clock::time_point now) {
    return limit == Clock::duration::max() ? Clock::time_point::max() : now + limit;
}

void Connection::enter(Phase phase, Clock::time_point deadline, Clock::time_point since) {
    assert(open_ && "a closed connection enters no phase");
    phase_ = phase;
    deadline_ = deadline;
    if (worker_.slots.place(*this, slotKindOf(phase), since)) server_.slotListJoined();
}

auto Connection::headParser() -> http::request_parser<http::string_body>& {
    assert(parser_ && "the head's parser is asked for only while a request is read");
    return *parser_;  // NOLINT(bugprone-unchecked-optional-access): asserted just above
}

bool Connection::mayFreeSlot() {
    if (!open_) return false;
    // The list it was found in is the one its phase puts it in.
    assert(slotKind() == slotKindOf(phase_));
    // A head read whole has left the head list with its phase.
    assert(slotKind() != SlotKind::head || !(parser_ && parser_->is_header_done()));
    // Served: an idle connection with bytes waiting has just sent its next request, and closing a
    // lingering one with bytes unread would reset it and could cost the client the answer it has
    // not read yet. A head: bytes waiting unread may complete it, the next read tells.
    return slotKind() != SlotKind::none && unreadBytes(socket_.native_handle()) == 0;
}

void Connection::close(bool quietly) {
    if (!open_) return;
    open_ = false;
    deadline_ = Clock::time_point::max();
    worker_.connections.erase(this);
    // Out of every slot list: a closed connection frees no slot.
    worker_.slots.place(*this, SlotKind::none, {});
    error_code ignored;
    socket_.close(ignored);
    server_.connectionClosed(quietly);
}

void Connection::closeIfIdle() {
    if (phase_ == Phase::fresh || phase_ == Phase::idle) close();
}

void Connection::closeToFreeSlot() {
    ++server_.shed;
    close();
}

void Connection::onDeadline() {
    if (!open_) return;
    switch (phase_) {
        case Phase::fresh:
            // Nothing of a request ever came: there is nobody to tell.
            ++server_.headerTimeouts;
            return close();
        case Phase::idle:
            ++server_.idleTimeouts;
            return close();
        case Phase::reading:
        case Phase::body: {
            // The read in progress ends aborted and answers 408 (see answerTimeout).
            timedOut_ = true;
            deadline_ = Clock::time_point::max();
            error_code ignored;
            socket_.cancel(ignored);
            return;
        }
        case Phase::writing:
            ++server_.writeTimeouts;
            return close();
        case Phase::closing:
            return close();
        case Phase::busy:
            return;
    }
}

void Connection::readNext() {
    // Once the drain has begun no further request is read.
    if (server_.requests.draining()) return close();
    if (buffer_.size() == 0) {
        // Nothing pipelined: wait for the next request's first bytes before giving the read any
        // space, so that a connection waiting between requests holds no buffer.
        buffer_.shrink_to_fit();
        if (phase_ != Phase::fresh) {
            const auto now = Clock::now();
            enter(Phase::idle, deadlineAfter(server_.config.limits.idle, now), now);
        }
        socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
            if (!self->open_) return;
            if (ec) return self->close();
            self->startReading();
        });
        return;
    }
    startReading();
}

void Connection::startReading() {
    tag_ = RequestTag{};
    // A fresh connection keeps the limit that runs from its accept, and its head began arriving
    // when it was placed; a later request begins now.
    if (phase_ == Phase::fresh) {
        enter(Phase::reading, deadline_, slotSince());
    } else {
        const auto now = Clock::now();
        enter(Phase::reading, deadlineAfter(server_.config.limits.header, now), now);
    }
    readHeader();
}

// The head is read by hand rather than by Beast's composed read: that read takes bytes off the
// socket at once and parses them only in a completion queued for later, and in between the
// connection would look like a stalled head with nothing waiting, one that may be closed to free
// its slot. Here every read is parsed in the same handler that made it, so bytes are always either
// waiting in the socket or parsed.
void Connection::readHeader() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    continueHeader();
}

void Connection::continueHeader() {
    // What is buffered already (a pipelined request, a head cut short) is parsed first.
    if (buffer_.size() > 0) {
        error_code ec;
        buffer_.consume(parseHead(buffer_.data(), ec));
        if (ec) return onHeader(ec);
        if (headParser().is_header_done()) return onHeader({});
    }
    // The read is tried at once: the readiness that brought us here (or the bytes just parsed)
    // says more is likely there, and a wait first would cost a trip through the reactor.
    readHeadBytes();
}

std::size_t Connection::parseHead(asio::const_buffer bytes, error_code& ec) {
    auto& parser = headParser();
    std::size_t used = 0;
    while (used < bytes.size() && !parser.is_header_done()) {
        const std::size_t n = parser.put(bytes + used, ec);
        used += n;
        if (ec == http::error::need_more) {
            ec = {};
            break;
        }
        if (ec) break;
    }
    return used;
}

void Connection::readHeadBytes() {
    error_code ec;
    if (buffer_.size() == 0) {
        // Nothing kept: the bytes go to the thread's space, and only what the head leaves over
        // is copied into the connection's own buffer.
        const std::size_t got = socket_.read_some(asio::buffer(worker_.headSpace), ec);
        if (!ec) {
            const asio::const_buffer bytes(worker_.headSpace.data(), got);
            error_code parseError;
            const std::size_t used = parseHead(bytes, parseError);
            if (parseError) return onHeader(parseError);
            const asio::const_buffer rest = bytes + used;
            buffer_.commit(asio::buffer_copy(buffer_.prepare(rest.size()), rest));
            if (headParser().is_header_done()) return onHeader({});
            return readHeadBytes();
        }
    } else {
        const std::size_t got = socket_.read_some(buffer_.prepare(kHeadReadSize), ec);
        buffer_.commit(got);
        if (!ec) return continueHeader();
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        socket_.async_wait(tcp::socket::wait_read,
                           [self = shared_from_this()](error_code waitError) {
                               if (!self->open_) return;
                               if (self->timedOut_) return self->answerTimeout();
                               if (waitError) return self->close();
                               self->readHeadBytes();
                           });
        return;
    }
    if (ec == asio::error::eof) {
        // The client closed: mid-head is a malformed request's end, before any byte a departure.
        return onHeader(headParser().got_some() ? error_code(http::error::partial_message)
                                                : error_code(http::error::end_of_stream));
    }
    close();
}

void Connection::onHeader(error_code ec) {
    if (timedOut_) return answerTimeout();
    if (ec) return onReadError(ec);
    if (headParser().is_done()) return handle();
    // A head read whole: its body is read under the head's deadline, and it frees no slot.
    enter(Phase::body, deadline_);

    auto& request = headParser().get();
    if (beast::iequals(request[http::field::expect], "100-continue")) {
        head_ = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::async_write(socket_, asio::buffer(head_),
                          [self = shared_from_this()](error_code writeError, std::size_t) {
                              if (!self->open_) return;
                              if (self->timedOut_) return self->answerTimeout();
                              if (writeError) return self->close();
                              self->readBody();
                          });
        return;
    }
    readBody();
}

void Connection::readBody() {
    http::async_read(socket_, buffer_, headParser(),
                     [self = shared_from_this()](error_code ec, std::size_t) {
                         if (!self->open_) return;
                         if (self->timedOut_) return self->answerTimeout();
                         if (ec) return self->onReadError(ec);
                         self->handle();
                     });
}

void Connection::onReadError(error_code ec) {
    if (clientWentAway(ec)) return close();
    int status = 400;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) status = 431;
    if (ec == http::error::body_limit) status = 413;
    respond(plainError(status));
}

// The request did not arrive in time: the client hears why, if it still reads, and the connection
// closes.
void Connection::answerTimeout() {
    timedOut_ = false;
    ++server_.headerTimeouts;
    respond(plainError(408));
}

void Connection::handle() {
    enter(Phase::busy, Clock::time_point::max());
    auto& message = headParser().get();
    const unsigned version = message.version();
    const ResponseFraming framing{version == 10 ? HttpVersion::http10 : HttpVersion::http11,
                                  message.keep_alive(), message.method() == http::verb::head};

    server_.requestStarted();
    counted_ = true;
    const auto sentId = message["X-Request-Id"];
    tag_.id = requestIdFor(std::string_view(sentId.data(), sentId.size()));
    if (version / 10 != 1) return respond(plainError(505), framing.last());
    // HTTP/1.1 requires a Host header.
    if (version == 11 && message.find(http::field::host) == message.end()) {
        return respond(plainError(400), framing.last());
    }
    auto target = splitTarget(std::string_view(message.target().data(), message.target().size()));
    if (!target) return respond(plainError(400), framing.last());

    if (server_.config.endpointLabel) tag_.endpoint = server_.config.endpointLabel(target->path);
    HttpRequest request{std::string(message.method_string()), std::move(target->path),
                        std::move(target->query), std::string(message[http::field::authorization]),
                        tag_};
    parser_.reset();  // the answer no longer needs the message

    HandlerOutcome outcome;
    try {
        outcome = server_.handler(request);
    } catch (...) {
        logException(std::current_exception(), request.path, tag_);
        outcome = server_.config.internalError;
    }
    if (auto* immediate = std::get_if<HttpResponse>(&outcome)) return respond(*immediate, framing);
    runDeferred(std::move(std::get<DeferredWork>(outcome)), std::move(request.path), framing);
}

// The work runs on this connection's I/O thread, so its exchanges share that thread's client. It
// holds the connection, and the connection holds the means to cancel it: a client that hangs up
// meanwhile stops the work (its exchanges, probes and waits) instead of leaving it to run for
// nobody.
void Connection::runDeferred(DeferredWork work, std::string path, ResponseFraming framing) {
    workPath_ = path;
    asio::co_spawn(
        socket_.get_executor(), std::move(work),
        asio::bind_cancellation_slot(cancelWork_.slot(),
                                     [self = shared_from_this(), path = std::move(path), framing](
                                         const std::exception_ptr& error, HttpResponse response) {
                                         // Nobody to answer: the client left, or the drain ended.
                                         if (!self->open_ || self->clientGone_)
                                             return self->finishCounted();
                                         // The hang-up watch has no more to do.
                                         error_code ignored;
                                         self->socket_.cancel(ignored);
                                         if (error) {
                                             logException(error, path, self->tag_);
                                             response = self->server_.config.internalError;
                                         }
                                         self->respond(response, framing);
                                     }));
    watchForHangUp();
}

void Connection::watchForHangUp() {
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
        if (!self->open_ || ec || self->phase_ != Phase::busy) return;  // the answer went out first
        self->checkHangUp();
    });
}

// Readable while the request is worked on: the end of the stream or a reset means the client
// left; bytes are the next pipelined request, taken into the buffer (up to a limit) so that the
// socket stops being readable and a hang-up behind them can still be seen.
void Connection::checkHangUp() {
    char peek = 0;
    const ssize_t n = ::recv(socket_.native_handle(), &peek, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return clientLeft();
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return watchForHangUp();
        return clientLeft();
    }
    // Past the limit the client is plainly still there, sending: the watch ends.
    if (buffer_.size() >= kPipelinedLimit) return;
    error_code ec;
    // Bytes are waiting, so this read does not block.
    const std::size_t got =
        socket_.read_some(buffer_.prepare(kPipelinedLimit - buffer_.size()), ec);
    buffer_.commit(got);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return watchForHangUp();
    if (ec) return clientLeft();
    watchForHangUp();
}

void Connection::clientLeft() {
    clientGone_ = true;
    ++server_.clientsGone;
    logf(tag_, "http: 客户端已断开, 取消请求 {}", workPath_);
    // Synchronous: every exchange of the work has closed its connections when this returns.
    cancelWork_.emit(asio::cancellation_type::terminal);
    close();
}

void Connection::respond(const HttpResponse& response, ResponseFraming framing) {
    enter(Phase::writing, deadlineAfter(server_.config.limits.write, Clock::now()));
    // During the drain this answer is the connection's last.
    if (server_.requests.draining()) framing = framing.last();
    // Answers the front makes before a request was read whole carry an id too: the client's,
    // when its head got that far.
    if (tag_.id.empty()) {
        // The fields read so far are in the message even when the head failed or is unfinished.
        std::string_view sent;
        if (parser_) {
            const auto value = parser_->get()["X-Request-Id"];
            sent = std::string_view(value.data(), value.size());
        }
        tag_.id = requestIdFor(sent);
    }
    head_.clear();
    fmt::format_to(std::back_inserter(head_),
                   "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nDate: {}\r\nContent-Length: {}\r\n",
                   response.status, reasonOf(response.status), response.contentType, httpDate(),
                   response.body.size());
    if (!framing.keepAlive) {
        head_ += "Connection: close\r\n";
    } else if (framing.version == HttpVersion::http10) {
        head_ += "Connection: keep-alive\r\n";
    }
    for (const auto& [name, value] : response.headers) {
        fmt::format_to(std::back_inserter(head_), "{}: {}\r\n", name, value);
    }
    // The request's id goes back with its answer (a sane token: safe in a header line).
    fmt::format_to(std::back_inserter(head_), "X-Request-Id: {}\r\n", tag_.id);
    head_ += "\r\n";
    // A HEAD answer carries the headers of the would-be body, Content-Length included, and no body.
    body_ = framing.headOnly ? std::string() : response.body;
    keepAlive_ = framing.keepAlive;

    std::array<asio::const_buffer, 2> buffers{asio::buffer(head_), asio::buffer(body_)};
    asio::async_write(socket_, buffers, [self = shared_from_this()](error_code ec, std::size_t) {
        self->onWritten(ec);
    });
}

void Connection::finishCounted() {
    if (!counted_) return;
    counted_ = false;
    server_.requestFinished();
}

void Connection::onWritten(error_code ec) {
    finishCounted();
    if (!open_) return;
    if (ec) return close();
    if (keepAlive_) {
        // A connection waiting for its next request keeps nothing of its last answer: thousands
        // may wait at once.
        body_ = std::string();
        head_ = std::string();
        return readNext();
    }
    // Half-close, then read until the client closes so the answer is not lost to a reset.
    const auto now = Clock::now();
    enter(Phase::closing,
          deadlineAfter(std::min<Clock::duration>(kLinger, server_.config.limits.write), now), now);
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    discarded_ = 0;
    discardUntilClosed();
}

void Connection::discardUntilClosed() {
    buffer_.consume(buffer_.size());
    socket_.async_read_some(buffer_.prepare(kHeadReadSize),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                                if (!self->open_) return;
                                self->discarded_ += n;
                                if (ec || self->discarded_ > kDiscardLimit) return self->close();
                                self->discardUntilClosed();
                            });
}

}  // namespace qimo

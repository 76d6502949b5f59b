#pragma once

// One client connection: reads requests one after another (so pipelined requests are answered in
// order), hands each to the handler, runs deferred work as a coroutine on the connection's own I/O
// thread and writes the answer. Used only by the server (server.cpp); it brings in Asio.
//
// Every phase but the work on a request has a deadline, which the worker's sweep enforces: the
// head (and body) of a request, the wait for the next request on a kept-alive connection, the
// client taking the answer, and the lingering close. While deferred work runs, the connection
// watches its socket: a client that hangs up cancels the work.
//
// Whether the connection is open is apart from its request's phase: close() sets it closed once,
// nothing sets it open again, and every completion (reads, writes, the handler's answer, the
// hang-up watch, the sweep) returns at once on a closed connection. close() is also the one
// place the server's open count goes down. Which of its thread's slot lists an open connection
// is in follows from its phase alone (slotKindOf): entering a phase moves it there.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/connection_host.hpp"
#include "http/io_worker.hpp"
#include "http/slot_policy.hpp"

namespace qimo {

enum class HttpVersion { http10, http11 };

// How an answer goes out: the protocol version the client spoke, whether the connection stays
// open after it, and whether the body is left out (the answer to a HEAD request).
struct ResponseFraming {
    HttpVersion version = HttpVersion::http11;
    bool keepAlive = false;
    bool headOnly = false;

    // The same answer, but the connection's last.
    ResponseFraming last() const {
        ResponseFraming framing = *this;
        framing.keepAlive = false;
        return framing;
    }
};

class Connection final : public std::enable_shared_from_this<Connection>, public SlotHolder {
  public:
    using Clock = std::chrono::steady_clock;

    Connection(ConnectionHost& server, IoWorker& worker, boost::asio::ip::tcp::socket socket);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // On the worker's thread, like everything below.
    void start();
    // The drain has begun: a connection waiting for its next request goes now; one with a request
    // being answered goes after that answer.
    void closeIfIdle();
    void closeNow() { close(); }

    bool pastDeadline(Clock::time_point now) const { return now >= deadline_; }
    // The sweep found the deadline of the current phase passed.
    void onDeadline();

    // For the slot rules (slot_policy.hpp): whether it may be closed now to free a slot, and
    // closing it to free one at the connection cap.
    bool mayFreeSlot() override;
    void closeToFreeSlot() override;

  private:
    enum class Phase {
        fresh,    // accepted; the first request has not begun to arrive
        idle,     // kept alive; the next request has not begun to arrive
        reading,  // a request head is arriving
        body,     // the head is whole; its body (or the 100 Continue before it) is under way
        busy,     // the request is being worked on: no deadline of the front's own
        writing,  // the answer is going out
        closing,  // the last answer went out; what the client still sends is read and dropped
    };
    // The slot list a connection in `phase` belongs to: what was served and now waits, a head
    // arriving, or none (a request read whole, worked on or answered is never closed for a slot).
    static constexpr SlotKind slotKindOf(Phase phase) {
        switch (phase) {
            case Phase::idle:
            case Phase::closing:
                return SlotKind::served;
            case Phase::fresh:
            case Phase::reading:
                return SlotKind::head;
            case Phase::body:
            case Phase::busy:
            case Phase::writing:
                return SlotKind::none;
        }
        return SlotKind::none;
    }
    // Enters `phase` with its deadline, and moves the connection to its slot list as of `since`
    // (when it began to wait, or its head began to arrive).
    void enter(Phase phase, Clock::time_point deadline, Clock::time_point since = {});
    // The deadline `limit` from `now` (none for a limit of max()).
    static Clock::time_point deadlineAfter(Clock::duration limit, Clock::time_point now);
    // The head's parser; only ever asked for while a request is read, so never empty then.
    boost::beast::http::request_parser<boost::beast::http::string_body>& headParser();
    void close(bool quietly = false);
    void readNext();
    void startReading();
    void readHeader();
    void continueHeader();
    void readHeadBytes();
    // Feeds bytes to the head's parser until the head is whole or more is needed; how many it
    // took. ec: the head is malformed.
    std::size_t parseHead(boost::asio::const_buffer bytes, boost::system::error_code& ec);
    void onHeader(boost::system::error_code ec);
    void readBody();
    void onReadError(boost::system::error_code ec);
    void answerTimeout();
    void handle();
    void runDeferred(DeferredWork work, std::string path, ResponseFraming framing);
    void watchForHangUp();
    void checkHangUp();
    void clientLeft();
    // Anything not read as a request (a malformed or late one) is answered as HTTP/1.1, no body
    // left out, and closes the connection: the default framing.
    void respond(const HttpResponse& response, ResponseFraming framing = {});
    void onWritten(boost::system::error_code ec);
    void finishCounted();
    void discardUntilClosed();

    ConnectionHost& server_;
    IoWorker& worker_;
    boost::asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    std::string head_;
    std::string body_;
    bool open_ = true;  // false once close() has run; never true again
    Phase phase_ = Phase::fresh;
    Clock::time_point deadline_ = Clock::time_point::max();
    // Cancels the deferred work of the request being worked on when its client leaves.
    boost::asio::cancellation_signal cancelWork_;
    std::string workPath_;  // the path of that request, for the log line
    RequestTag tag_;        // the id (and endpoint) of the request being answered
    bool keepAlive_ = false;
    bool counted_ = false;   // the request being answered counts as in flight
    bool timedOut_ = false;  // the head's deadline passed while it was being read
    bool clientGone_ = false;
    std::size_t discarded_ = 0;
};

}  // namespace qimo

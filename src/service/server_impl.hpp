#pragma once

// The server's inner state, shared by the accept/drain code (http_server.cpp) and the connections
// (http_connection.cpp). Included by those two files only: it brings in Asio.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>

#include "service/accept_backoff.hpp"
#include "service/http_server.hpp"
#include "service/in_flight_count.hpp"

namespace qimo {

class Connection;

// The base by which a connection that holds no request being worked on sits in its worker's list
// of connections that may be closed to make room (it unlinks itself when it goes).
using SheddableHook =
    boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

// One I/O thread and its io_context. Everything of a connection happens here, so nothing of it
// needs a lock.
struct IoWorker {
    // Declared before the io_context so they outlive it: connections released while the context
    // is torn down still remove themselves.
    std::unordered_set<Connection*> connections;
    // Connections that may be closed to make room, in the order they last became so (oldest
    // first). When the oldest of them became so is read by the accepting thread, to pick the
    // worker whose connection has waited longest; max when there is none.
    boost::intrusive::list<Connection, boost::intrusive::base_hook<SheddableHook>,
                           boost::intrusive::constant_time_size<false>>
        sheddable;
    static constexpr std::chrono::steady_clock::rep kNoneSheddable =
        std::chrono::steady_clock::time_point::max().time_since_epoch().count();
    std::atomic<std::chrono::steady_clock::rep> oldestSheddable{kNoneSheddable};

    boost::asio::io_context ioc{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keepRunning{
        ioc.get_executor()};
    // Checks the connections' deadlines every so often: one timer per thread, not per connection.
    boost::asio::steady_timer sweepTimer{ioc};
    std::thread thread;

    // A socket object makes the context's reactor, and so its descriptors, now: made lazily at the
    // first accepted connection, it would fail exactly when descriptors have run out, inside the
    // accept, and end the accept loop.
    IoWorker() { boost::asio::ip::tcp::socket makeReactorNow(ioc); }
};

struct HttpServer::Impl {
    ServerConfig config;
    Handler handler;

    // Declared before the workers: connections released while a context is torn down still count
    // themselves out.
    InFlightCount requests;
    // Open client connections, counted from the accept to the close of their socket.
    std::atomic<std::size_t> openConnections{0};
    std::atomic<bool> acceptPaused{false};  // at the cap with nothing to close
    std::atomic<std::size_t> roomOwed{0};   // sheds asked for that found nothing to close
    std::atomic<std::uint64_t> headerTimeouts{0};
    std::atomic<std::uint64_t> idleTimeouts{0};
    std::atomic<std::uint64_t> writeTimeouts{0};
    std::atomic<std::uint64_t> shed{0};
    std::atomic<std::uint64_t> clientsGone{0};

    // Declared before the acceptor and timers (on workers[0]) so they go before their context.
    std::vector<std::unique_ptr<IoWorker>> workers;
    std::size_t nextWorker = 0;

    // The acceptor, its back-off, the signals and the drain all live on workers[0].
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::steady_timer backoffTimer;
    AcceptBackoff backoff;
    // A client accepted at the cap just as the last connection that could make room became busy:
    // it waits here, unread, until room is made.
    std::optional<boost::asio::ip::tcp::socket> parked;
    IoWorker* parkedOn = nullptr;
    std::uint16_t boundPort = 0;
    std::optional<boost::asio::signal_set> signals;
    boost::asio::steady_timer graceTimer;

    bool drainEnded = false;  // on workers[0]
    std::chrono::steady_clock::time_point drainStart;
    // drainStart for other threads (the admin listener's scrape); 0 until the drain begins.
    std::atomic<std::chrono::steady_clock::rep> drainStartTicks{0};
    DrainReport report;  // read after the I/O threads have ended
    bool threadsStarted = false;
    bool threadsJoined = false;

    explicit Impl(const ServerConfig& config, Handler handler);

    IoWorker& controlWorker() { return *workers.front(); }
    IoWorker& nextConnectionWorker();

    // A request was read / its answer was written (or could not be); any I/O thread.
    void requestStarted() { requests.started(); }
    void requestFinished();
    // A connection's socket was closed; any I/O thread. `teardown`: the context is going, so
    // nothing is posted.
    void connectionClosed(bool teardown = false);
    // A connection of worker became one that may be closed to make room; on that worker's thread.
    void connectionSheddable(IoWorker& worker);

    void accept();
    void resumeAccepting();
    void pauseAccepting();
    void startConnection(boost::asio::ip::tcp::socket socket, IoWorker& target);
    void closeParked();
    bool anySheddable() const;
    bool makeRoom();
    void sweep(IoWorker& worker);
    std::chrono::milliseconds sweepInterval() const;
    void waitForSignal();
    // On workers[0].
    void startDrain(std::string_view reason);
    void finishDrainIfIdle();
    void endDrain();
    void joinThreads();
};

}  // namespace qimo

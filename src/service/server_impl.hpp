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
#include "service/connection_cap.hpp"
#include "service/http_server.hpp"
#include "service/in_flight_count.hpp"

namespace qimo {

class Connection;

// The base by which a connection that could make room sits in one of its worker's two lists
// (it unlinks itself when it goes).
using RoomHook =
    boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;
using RoomList = boost::intrusive::list<Connection, boost::intrusive::base_hook<RoomHook>,
                                        boost::intrusive::constant_time_size<false>>;

// One I/O thread and its io_context. Everything of a connection happens here, so nothing of it
// needs a lock.
struct IoWorker {
    explicit IoWorker(std::size_t workerIndex) : index(workerIndex) {
        // A socket object makes the context's reactor, and so its descriptors, now: made lazily
        // at the first accepted connection, it would fail exactly when descriptors have run out,
        // inside the accept, and end the accept loop.
        boost::asio::ip::tcp::socket makeReactorNow(ioc);
    }

    // Closes one connection of this thread to make room (the rules in connection_cap.hpp); false
    // when none can go now.
    bool makeRoom(std::chrono::steady_clock::time_point now,
                  std::chrono::steady_clock::duration grace);
    // Tells the cap what this thread's lists hold now.
    void publishRoom(ConnectionCap& cap) const;

    const std::size_t index;
    // Declared before the io_context so they outlive it: connections released while the context
    // is torn down still remove themselves.
    std::unordered_set<Connection*> connections;
    // Connections that were served and now wait (idle between requests, or lingering after their
    // last answer), in the order they began to wait.
    RoomList served;
    // Connections whose request head is arriving (or has not begun to), ordered by when it began.
    RoomList heads;

    boost::asio::io_context ioc{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keepRunning{
        ioc.get_executor()};
    // Checks the connections' deadlines every so often: one timer per thread, not per connection.
    boost::asio::steady_timer sweepTimer{ioc};
    std::thread thread;
};

struct HttpServer::Impl {
    ServerConfig config;
    Handler handler;

    // Declared before the workers: connections released while a context is torn down still count
    // themselves out.
    InFlightCount requests;
    ConnectionCap cap;
    std::atomic<std::uint64_t> headerTimeouts{0};
    std::atomic<std::uint64_t> idleTimeouts{0};
    std::atomic<std::uint64_t> writeTimeouts{0};
    std::atomic<std::uint64_t> shed{0};
    std::atomic<std::uint64_t> clientsGone{0};

    // Declared before the acceptor and timers (on workers[0]) so they go before their context.
    std::vector<std::unique_ptr<IoWorker>> workers;
    std::size_t nextWorker = 0;

    // The acceptor, its back-off, the room seeking, the signals and the drain all live on
    // workers[0].
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::steady_timer backoffTimer;
    AcceptBackoff backoff;
    boost::asio::steady_timer roomTimer;
    bool clientWaitPending = false;  // waiting for a client to queue up while at the cap
    bool roomAsked = false;          // a worker is closing a connection to make room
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
    // A connection's socket was closed: the one place the open count goes down; any I/O thread.
    // `quietly`: nothing may be posted (the connection goes with its context).
    void connectionClosed(bool quietly);
    // What a worker holds that could make room changed (canMakeRoom: a connection joined its
    // lists); on that worker's thread.
    void roomChanged(IoWorker& worker, bool canMakeRoom);

    void accept();
    void awaitClient();
    void seekRoom();
    void lookForRoomAgainSoon();
    void startConnection(boost::asio::ip::tcp::socket socket, IoWorker& target);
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

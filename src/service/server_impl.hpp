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

#include "service/accept_backoff.hpp"
#include "service/http_server.hpp"

namespace qimo {

class Connection;

// One I/O thread and its io_context. Everything of a connection happens here, so nothing of it
// needs a lock.
struct IoWorker {
    // Declared before the io_context so it outlives it: connections released while the context is
    // torn down still remove themselves.
    std::unordered_set<Connection*> connections;
    boost::asio::io_context ioc{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keepRunning{
        ioc.get_executor()};
    std::thread thread;

    // A socket object makes the context's reactor, and so its descriptors, now: made lazily at the
    // first accepted connection, it would fail exactly when descriptors have run out, inside the
    // accept, and end the accept loop.
    IoWorker() { boost::asio::ip::tcp::socket makeReactorNow(ioc); }
};

struct HttpServer::Impl {
    ServerConfig config;
    Handler handler;
    // Declared first so the acceptor and timers (on workers[0]) go before their context.
    std::vector<std::unique_ptr<IoWorker>> workers;
    std::size_t nextWorker = 0;

    // The acceptor, its back-off, the signals and the drain all live on workers[0].
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::steady_timer backoffTimer;
    AcceptBackoff backoff;
    std::uint16_t boundPort = 0;
    std::optional<boost::asio::signal_set> signals;
    boost::asio::steady_timer graceTimer;

    std::atomic<std::size_t> inFlight{0};
    std::atomic<bool> drainBegun{false};
    std::atomic<std::size_t> completedInDrain{0};
    bool drainEnded = false;  // on workers[0]
    std::chrono::steady_clock::time_point drainStart;
    DrainReport report;  // read after the I/O threads have ended
    bool threadsStarted = false;
    bool threadsJoined = false;

    explicit Impl(const ServerConfig& config, Handler handler);

    IoWorker& controlWorker() { return *workers.front(); }
    IoWorker& nextConnectionWorker();

    // A request was read / its answer was written (or could not be); any I/O thread.
    void requestStarted() { ++inFlight; }
    void requestFinished();

    void accept();
    void waitForSignal();
    // On workers[0].
    void startDrain(std::string_view reason);
    void finishDrainIfIdle();
    void endDrain();
    void joinThreads();
};

}  // namespace qimo

#pragma once

// The HTTP/1.1 server: event-driven connections on a few I/O threads, keep-alive and pipelining
// (answers in request order). Each I/O thread runs an io_context of its own; a connection, its
// handler's coroutine and every upstream exchange the coroutine makes stay on that one thread.
// No time limits of its own: an idle connection costs a socket and a buffer, nothing more.
//
// Shutdown is a drain: stop accepting, close idle connections, answer what was already read
// (the last answer of a connection says "Connection: close"), wait for requests in flight up to
// the grace period, then the I/O threads end.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "service/http_types.hpp"

namespace qimo {

struct ServerConfig {
    std::string host;           // empty: all interfaces (dual-stack); otherwise this address only
    std::uint16_t port = 8989;  // 0: an ephemeral port (tests)
    unsigned ioThreads = 2;
    // How long requests in flight may still run once the drain has begun.
    std::chrono::milliseconds shutdownGrace{std::chrono::seconds(30)};
    // SIGTERM and SIGINT begin the drain; a second one ends it at once, abandoning what still runs.
    // Only the process's main listener takes the signals.
    bool handleSignals = false;
};

// How a drain ended.
struct DrainReport {
    std::size_t completed = 0;  // requests answered after the drain began
    std::size_t abandoned = 0;  // requests still running when the drain ended
};

class HttpServer {
public:
    // Binds (all interfaces IPv6 dual-stack, IPv4 where there is no IPv6, or config.host) and starts
    // listening. The error text reads like "listen tcp :8989: bind: Address already in use".
    static Result<std::unique_ptr<HttpServer>> listen(const ServerConfig& config, Handler handler);

    // Stops the I/O threads if they still run; work still running is abandoned.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const;

    // Starts the I/O threads and returns at once.
    void start();
    // Waits until the drain has ended and the I/O threads are gone.
    DrainReport wait();
    // start, then wait.
    DrainReport serveForever();

    // Requests read and not yet answered.
    std::size_t requestsInFlight() const;
    // True once the drain has begun: no new connections, requests in flight still answered.
    bool draining() const;
    // Begins the drain (what the first SIGTERM does); safe from any thread, once is enough.
    void beginDrain();
    // Ends the drain now, abandoning what still runs (what a second signal does).
    void endDrainNow();

    struct Impl;

private:
    explicit HttpServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qimo

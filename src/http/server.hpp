#pragma once

// The HTTP/1.1 server: event-driven connections on a few I/O threads, keep-alive and pipelining
// (answers in request order). Each I/O thread runs an io_context of its own; a connection, its
// handler's coroutine and every upstream exchange the coroutine makes stay on that one thread.
//
// No client can hold the server: a request head must arrive within a time limit, a keep-alive
// connection may wait only so long for its next request, and an answer must be taken within a
// limit. The time a request waits for its upstream work is not limited here (each exchange has
// its own deadlines), but a client that leaves cancels that work. At the connection cap new
// clients wait in the listen queue while a slot is freed for them (slot_policy.hpp says how);
// nothing accepted is ever dropped to free a slot.
//
// Shutdown is a drain: stop accepting, close idle connections, answer what was already read
// (the last answer of a connection says "Connection: close"), wait for requests in flight up to
// the grace period, then the I/O threads end.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "http/handler.hpp"
#include "http/server_config.hpp"

namespace qimo {

// What the front has done with its connections so far (counters from the start).
struct FrontStats {
    std::size_t connections = 0;       // open now
    std::uint64_t headerTimeouts = 0;  // a request head (or body) that did not arrive in time
    std::uint64_t idleTimeouts = 0;    // a keep-alive connection that waited too long
    std::uint64_t writeTimeouts = 0;   // an answer the client did not take in time
    std::uint64_t shed = 0;            // closed at the connection cap to free a slot
    std::uint64_t clientsGone = 0;     // clients that left while their request was worked on
    std::size_t maxConnections = 0;    // the cap
    bool acceptPaused = false;         // at the cap with no slot to free: clients wait
};

// How a drain ended.
struct DrainReport {
    std::size_t completed = 0;  // requests answered after the drain began
    std::size_t abandoned = 0;  // requests still running when the drain ended
};

class HttpServer {
  public:
    // Binds (all interfaces IPv6 dual-stack, IPv4 where there is no IPv6, or config.host) and
    // starts listening. The error text reads like "listen tcp :8989: bind: Address already in use".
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
    FrontStats frontStats() const;
    // True once the drain has begun: no new connections, requests in flight still answered.
    bool draining() const;
    // True while new clients wait in the listen queue because the cap is reached and nothing can
    // free a slot (or the process has no descriptor free).
    bool acceptPaused() const;
    // Time since the drain began; zero before.
    std::chrono::steady_clock::duration drainElapsed() const;
    // Begins the drain (what the first SIGTERM does); safe from any thread, once is enough.
    void beginDrain();
    // Ends the drain now, abandoning what still runs (what a second signal does).
    void endDrainNow();

  private:
    struct Impl;
    explicit HttpServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qimo

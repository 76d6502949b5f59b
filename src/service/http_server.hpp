#pragma once

// The HTTP/1.1 server: event-driven connections on a few I/O threads, keep-alive and pipelining
// (answers in request order), cheap answers written on the I/O thread and every deferred answer
// computed on a thread of its own. No time limits of its own: an idle connection costs a socket and
// a buffer, nothing more.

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
    // Stack of each deferred-work thread: the usual 8 MiB reserve. Only the pages a thread touches
    // cost memory (about 20 KB for an exchange), so the reserve is kept generous.
    std::size_t workerStackBytes = std::size_t{8} << 20;
};

class HttpServer {
public:
    // Binds all interfaces (IPv6 dual-stack, IPv4 where there is no IPv6) and starts listening.
    // The error text reads like "listen tcp :8989: bind: Address already in use".
    static Result<std::unique_ptr<HttpServer>> listen(const ServerConfig& config, Handler handler);

    ~HttpServer();  // stops the I/O threads and waits for deferred work still running
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const;

    // Requests read and not yet answered.
    std::size_t requestsInFlight() const;
    // True once the drain has begun: no new connections, requests in flight still answered.
    bool draining() const;
    // Begins the drain (what SIGTERM does); safe from any thread.
    void beginDrain();

    // Starts the I/O threads and returns at once.
    void start();
    // Runs until the process ends (start, then waits).
    void serveForever();

    struct Impl;

private:
    explicit HttpServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qimo

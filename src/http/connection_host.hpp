#pragma once

// What a connection needs of the server that accepted it: the configuration and handler, the
// counts the server keeps, and the events it tells the server of. The server (server.cpp) is the
// one implementation; a connection knows it only through this.

#include <atomic>
#include <cstdint>
#include <utility>

#include "http/handler.hpp"
#include "http/in_flight_count.hpp"
#include "http/io_worker.hpp"
#include "http/server_config.hpp"
#include "http/slot_policy.hpp"

namespace qimo {

class ConnectionHost {
  public:
    ConnectionHost(const ServerConfig& serverConfig, Handler serverHandler,
                   const SlotPolicy::Config& slotConfig)
        : config(serverConfig), handler(std::move(serverHandler)), slots(slotConfig) {}
    ConnectionHost(const ConnectionHost&) = delete;
    ConnectionHost& operator=(const ConnectionHost&) = delete;

    const ServerConfig config;
    const Handler handler;

    // Members of the base, so they outlive the server's workers: connections released while a
    // context is torn down still count themselves out.
    InFlightCount requests;
    SlotPolicy slots;
    std::atomic<std::uint64_t> headerTimeouts{0};
    std::atomic<std::uint64_t> idleTimeouts{0};
    std::atomic<std::uint64_t> writeTimeouts{0};
    std::atomic<std::uint64_t> shed{0};
    std::atomic<std::uint64_t> clientsGone{0};

    // A request was read / its answer was written (or could not be); any I/O thread.
    void requestStarted() { requests.started(); }
    virtual void requestFinished() = 0;
    // A connection's socket was closed: the one place the open count goes down; any I/O thread.
    // `quietly`: nothing may be posted (the connection goes with its context).
    virtual void connectionClosed(bool quietly) = 0;
    // A connection joined one of its worker's slot lists: a waiting client may find a slot now. On
    // that worker's thread.
    virtual void slotListJoined() = 0;

  protected:
    ~ConnectionHost() = default;
};

}  // namespace qimo

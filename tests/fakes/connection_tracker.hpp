#pragma once

// Internal to the fakes: counts client connections open at once, as the client sees them.
//
// A connection counts as open from accept until its client has closed it. The client's close is
// seen by the kernel (the socket leaves ESTABLISHED) before the I/O loop gets round to reading
// the end of stream, and a client that closes one connection and at once opens the next would
// otherwise look like two open connections. So on every accept the open sockets are asked for
// their TCP state first.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

namespace qimo::fakes::detail {

class ConnectionTracker {
  public:
    // Called with the accepted socket's descriptor; returns the id to pass to closed().
    std::uint64_t opened(int fd);
    // Called before the descriptor is closed (the tracker stops looking at it). Idempotent.
    void closed(std::uint64_t id);

    std::size_t total() const;
    std::size_t current() const;
    std::size_t peak() const;

  private:
    struct Entry {
        int fd;
        bool peerClosed;
    };
    void refreshLocked() const;

    mutable std::mutex mutex_;
    mutable std::map<std::uint64_t, Entry> open_;
    mutable std::size_t current_ = 0;
    std::size_t total_ = 0;
    std::size_t peak_ = 0;
    std::uint64_t nextId_ = 1;
};

}  // namespace qimo::fakes::detail

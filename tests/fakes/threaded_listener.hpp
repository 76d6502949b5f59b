#pragma once

// A loopback TCP listener for fakes written with blocking sockets: each connection is served on a
// thread of its own, with SIGPIPE blocked there (a write to a client that went returns EPIPE).
// Destroying it stops accepting, shuts every open connection down, so that a blocked read or
// write returns, and joins the threads.

#include <cstdint>
#include <functional>
#include <memory>

namespace qimo::fakes::detail {

class ThreadedListener {
  public:
    // serve(fd) runs on the connection's thread; the listener closes fd once it returns.
    explicit ThreadedListener(std::function<void(int fd)> serve);
    ~ThreadedListener();
    ThreadedListener(const ThreadedListener&) = delete;
    ThreadedListener& operator=(const ThreadedListener&) = delete;

    std::uint16_t port() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qimo::fakes::detail

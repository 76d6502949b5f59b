#pragma once

// A peer whose answer never has to end: on each connection it reads the request head (a GET, or a
// CONNECT when it stands for a proxy), then writes the pieces a script makes, one after another,
// until the client goes, the script ends it or the peer is destroyed. Hostile answers of any size
// cost the test nothing to hold. Plain blocking sockets on loopback, a thread per connection.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qimo::fakes {

class EndlessPeer {
  public:
    // The piece to write n-th (0 first) on a connection; an empty piece closes it.
    using Pieces = std::function<std::string(std::uint64_t n)>;

    explicit EndlessPeer(Pieces pieces);
    ~EndlessPeer();
    EndlessPeer(const EndlessPeer&) = delete;
    EndlessPeer& operator=(const EndlessPeer&) = delete;

    std::uint16_t port() const;
    std::string hostPort() const;  // "127.0.0.1:PORT"
    // Bytes written so far, on every connection together.
    std::uint64_t bytesSent() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qimo::fakes

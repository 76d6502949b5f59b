#pragma once

// TLS in front of a plain TCP peer, as a proxy reached over https has it: accepts TLS on loopback
// with the test CA's server certificate and relays the bytes of each connection to and from the
// peer behind it. Blocking sockets, a thread per connection.

#include <cstdint>
#include <memory>
#include <string>

namespace qimo::fakes {

class TlsFront {
  public:
    explicit TlsFront(std::uint16_t backendPort);
    ~TlsFront();
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;

    std::uint16_t port() const;
    std::string hostPort() const;  // "127.0.0.1:PORT"

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qimo::fakes

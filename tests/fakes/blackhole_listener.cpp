// A port whose connects hang: Linux drops a SYN when the listen queue is full, so a listener with
// backlog 0 whose one queue slot is taken by a connection nobody accepts never completes another
// handshake. Plain sockets, no I/O loop needed.

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fakes/fakes.hpp"

namespace qimo::fakes {

namespace {

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("fakes: ") + what + ": " + std::strerror(errno));
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

std::uint16_t boundPort(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) fail("getsockname");
    return ntohs(addr.sin_port);
}

}  // namespace

struct BlackholeListener::Impl {
    int listener = -1;
    std::vector<int> fillers;
    std::uint16_t port = 0;

    Impl() {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener < 0) fail("socket");
        const sockaddr_in addr = loopback(0);
        if (::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
            fail("bind");
        if (::listen(listener, 0) != 0) fail("listen");
        port = boundPort(listener);

        // Backlog 0 still queues one connection; the first filler takes that slot, the second
        // is a spare in case the kernel ever queues one more.
        const sockaddr_in target = loopback(port);
        for (int i = 0; i < 2; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) fail("socket");
            fillers.push_back(fd);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 &&
                errno != EINPROGRESS) {
                fail("connect");
            }
        }
        // Wait (briefly) until the first filler sits in the queue, so the next connect hangs.
        pollfd p{fillers.front(), POLLOUT, 0};
        ::poll(&p, 1, 2000);
    }

    ~Impl() {
        for (const int fd : fillers) ::close(fd);
        if (listener >= 0) ::close(listener);
    }
};

BlackholeListener::BlackholeListener() : impl_(std::make_unique<Impl>()) {}

BlackholeListener::~BlackholeListener() = default;

std::uint16_t BlackholeListener::port() const { return impl_->port; }

std::string BlackholeListener::hostPort() const {
    return "127.0.0.1:" + std::to_string(impl_->port);
}

std::uint16_t closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    const sockaddr_in addr = loopback(0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        fail("bind");
    }
    const std::uint16_t port = boundPort(fd);
    ::close(fd);
    return port;
}

}  // namespace qimo::fakes

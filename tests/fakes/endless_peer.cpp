#include "fakes/endless_peer.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qimo::fakes {

namespace {

[[noreturn]] void endlessPeerFailed(const char* what) {
    throw std::runtime_error(std::string("fakes: endless peer: ") + what + ": " +
                             std::strerror(errno));
}

// Reads up to the end of the request head; false when the client went first.
bool readRequestHead(int fd) {
    std::string head;
    char buffer[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

struct EndlessPeer::Impl {
    Pieces pieces;
    int listener = -1;
    int stopPipe[2] = {-1, -1};
    std::uint16_t port = 0;
    std::atomic<std::uint64_t> sent{0};
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::vector<int> connections;  // open ones, so that the destructor can end their writes
    std::vector<std::thread> threads;
    std::thread acceptor;

    explicit Impl(Pieces p) : pieces(std::move(p)) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener < 0) endlessPeerFailed("socket");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
            endlessPeerFailed("bind");
        if (::listen(listener, 16) != 0) endlessPeerFailed("listen");
        socklen_t length = sizeof addr;
        if (::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
            endlessPeerFailed("getsockname");
        port = ntohs(addr.sin_port);
        if (::pipe2(stopPipe, O_CLOEXEC) != 0) endlessPeerFailed("pipe");
        acceptor = std::thread([this] { accept(); });
    }

    ~Impl() {
        stopping = true;
        const char stop = 's';
        [[maybe_unused]] const ssize_t written = ::write(stopPipe[1], &stop, 1);
        acceptor.join();
        {
            const std::lock_guard lock(mutex);
            for (int fd : connections) ::shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& thread : threads) thread.join();
        ::close(listener);
        ::close(stopPipe[0]);
        ::close(stopPipe[1]);
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void accept() {
        for (;;) {
            pollfd waits[2] = {{listener, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0 && errno != EINTR) return;
            if ((waits[1].revents & POLLIN) != 0) return;
            if ((waits[0].revents & POLLIN) == 0) continue;
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            const std::lock_guard lock(mutex);
            connections.push_back(fd);
            threads.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        if (readRequestHead(fd)) {
            for (std::uint64_t n = 0; !stopping; ++n) {
                const std::string piece = pieces(n);
                if (piece.empty()) break;
                if (!sendAll(fd, piece)) break;
            }
        }
        const std::lock_guard lock(mutex);
        std::erase(connections, fd);
        ::close(fd);
    }

    bool sendAll(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::uint64_t>(n);
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
};

EndlessPeer::EndlessPeer(Pieces pieces) : impl_(std::make_unique<Impl>(std::move(pieces))) {}
EndlessPeer::~EndlessPeer() = default;
std::uint16_t EndlessPeer::port() const { return impl_->port; }
std::string EndlessPeer::hostPort() const { return "127.0.0.1:" + std::to_string(impl_->port); }
std::uint64_t EndlessPeer::bytesSent() const { return impl_->sent.load(); }

}  // namespace qimo::fakes

#include "fakes/tls_front.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "fakes/fakes.hpp"

namespace qimo::fakes {

namespace {

[[noreturn]] void tlsFrontFailed(const char* what) {
    throw std::runtime_error(std::string("fakes: TLS front: ") + what + ": " +
                             std::strerror(errno));
}

sockaddr_in loopbackAddress(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// Relays until either side ends: TLS bytes from the client to the backend and back.
void relay(SSL* tls, int client, int backend) {
    char buffer[16384];
    for (;;) {
        if (SSL_pending(tls) == 0) {
            pollfd waits[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0) return;
            if ((waits[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const ssize_t n = ::recv(backend, buffer, sizeof buffer, 0);
                if (n <= 0 || SSL_write(tls, buffer, static_cast<int>(n)) <= 0) return;
                continue;
            }
            if ((waits[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        }
        const int n = SSL_read(tls, buffer, sizeof buffer);
        if (n <= 0) return;
        if (::send(backend, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
    }
}

}  // namespace

struct TlsFront::Impl {
    std::uint16_t backendPort;
    SSL_CTX* context = nullptr;
    int listener = -1;
    int stopPipe[2] = {-1, -1};
    std::uint16_t port = 0;
    std::mutex mutex;
    std::vector<int> sockets;  // open ones, so that the destructor can end their waits
    std::vector<std::thread> threads;
    std::thread acceptor;

    explicit Impl(std::uint16_t backend) : backendPort(backend) {
        const TestCa& ca = testCa();
        context = SSL_CTX_new(TLS_server_method());
        if (context == nullptr ||
            SSL_CTX_use_certificate_chain_file(context, ca.certFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context, ca.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            tlsFrontFailed("certificate");
        }
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener < 0) tlsFrontFailed("socket");
        sockaddr_in addr = loopbackAddress(0);
        if (::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
            tlsFrontFailed("bind");
        if (::listen(listener, 16) != 0) tlsFrontFailed("listen");
        socklen_t length = sizeof addr;
        if (::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
            tlsFrontFailed("getsockname");
        port = ntohs(addr.sin_port);
        if (::pipe2(stopPipe, O_CLOEXEC) != 0) tlsFrontFailed("pipe");
        acceptor = std::thread([this] { accept(); });
    }

    ~Impl() {
        const char stop = 's';
        [[maybe_unused]] const ssize_t written = ::write(stopPipe[1], &stop, 1);
        acceptor.join();
        {
            const std::lock_guard lock(mutex);
            for (int fd : sockets) ::shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& thread : threads) thread.join();
        ::close(listener);
        ::close(stopPipe[0]);
        ::close(stopPipe[1]);
        SSL_CTX_free(context);
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void accept() {
        for (;;) {
            pollfd waits[2] = {{listener, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0 && errno != EINTR) return;
            if ((waits[1].revents & POLLIN) != 0) return;
            if ((waits[0].revents & POLLIN) == 0) continue;
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const int backend = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const std::lock_guard lock(mutex);
            sockets.push_back(client);
            if (backend >= 0) sockets.push_back(backend);
            threads.emplace_back([this, client, backend] { serve(client, backend); });
        }
    }

    void serve(int client, int backend) {
        // OpenSSL writes with write(): a client gone makes EPIPE here, not a SIGPIPE that would
        // end the test process.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        const sockaddr_in to = loopbackAddress(backendPort);
        SSL* tls = SSL_new(context);
        if (tls != nullptr && backend >= 0 &&
            ::connect(backend, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
            SSL_set_fd(tls, client) == 1 && SSL_accept(tls) == 1) {
            relay(tls, client, backend);
            SSL_shutdown(tls);
        }
        SSL_free(tls);
        ERR_clear_error();
        const std::lock_guard lock(mutex);
        for (int fd : {client, backend}) {
            if (fd < 0) continue;
            std::erase(sockets, fd);
            ::close(fd);
        }
    }
};

TlsFront::TlsFront(std::uint16_t backendPort) : impl_(std::make_unique<Impl>(backendPort)) {}
TlsFront::~TlsFront() = default;
std::uint16_t TlsFront::port() const { return impl_->port; }
std::string TlsFront::hostPort() const { return "127.0.0.1:" + std::to_string(impl_->port); }

}  // namespace qimo::fakes

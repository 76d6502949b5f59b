/*
 * Terminates TLS for a backend that speaks plain TCP. ThreadedListener accepts each client and
 * calls serve() on that connection's thread, which opens a matching backend connection, completes
 * the handshake and lets relay() copy bytes both ways until one side ends. The threads share the
 * SSL_CTX, which is set up before the listener starts and freed after it has joined them.
 */
#include "fakes/tls_front.hpp"

#include <memory>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "fakes/fakes.hpp"
#include "fakes/threaded_listener.hpp"

namespace qimo::fakes {

namespace {

// Relays until either side ends: TLS bytes from the client to the backend and back.
void relay(SSL* tls, int client, int backend) {
    char buffer[16384];
    for (;;) {
        // Bytes already decrypted inside tls do not show up in poll, so waiting on the socket
        // while some are pending could hang; they are drained first.
        if (SSL_pending(tls) == 0) {
            pollfd waits[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0) return;
            if ((waits[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                // A hangup also lands here: recv then gives the remaining bytes, and 0 or an error
                // ends the relay.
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
    // Last: it goes first, ending the connections while the context still stands.
    std::unique_ptr<detail::ThreadedListener> listener;

    explicit Impl(std::uint16_t backend) : backendPort(backend) {
        const TestCa& ca = testCa();
        context = SSL_CTX_new(TLS_server_method());
        if (context == nullptr ||
            SSL_CTX_use_certificate_chain_file(context, ca.certFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context, ca.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            // The destructor does not run when the constructor throws, so the context is freed
            // here; SSL_CTX_free accepts null.
            SSL_CTX_free(context);
            throw std::runtime_error("fakes: TLS front: the test CA's certificate does not load");
        }
        listener = std::make_unique<detail::ThreadedListener>([this](int fd) { serve(fd); });
    }

    ~Impl() {
        // The body runs before the members are destroyed, so without this reset a connection
        // thread could still use the freed context.
        listener.reset();
        SSL_CTX_free(context);
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // TLS with the client on fd, the bytes relayed to a connection of its own to the backend.
    void serve(int client) {
        const int backend = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(backendPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        SSL* tls = SSL_new(context);
        if (tls != nullptr && backend >= 0 &&
            ::connect(backend, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
            SSL_set_fd(tls, client) == 1 && SSL_accept(tls) == 1) {
            relay(tls, client, backend);
            SSL_shutdown(tls);
        }
        // Leaves the client descriptor open, since SSL_set_fd does not pass ownership;
        // ThreadedListener closes it. A null tls is fine too.
        SSL_free(tls);
        ERR_clear_error();
        if (backend >= 0) ::close(backend);
    }
};

TlsFront::TlsFront(std::uint16_t backendPort) : impl_(std::make_unique<Impl>(backendPort)) {}
TlsFront::~TlsFront() = default;
std::uint16_t TlsFront::port() const { return impl_->listener->port(); }
std::string TlsFront::hostPort() const { return "127.0.0.1:" + std::to_string(port()); }

}  // namespace qimo::fakes

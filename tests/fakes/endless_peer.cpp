/*
 * Serves each connection by reading a request head and then sending the script's pieces until one
 * is empty, a send fails or the peer is being destroyed. Connections have their own piece counters
 * but share the script and the byte count, so the script must bear calls from several threads at
 * once.
 */
#include "fakes/endless_peer.hpp"

#include <string>
#include <string_view>

#include <sys/socket.h>

#include "fakes/threaded_listener.hpp"

namespace qimo::fakes {

namespace {

// Reads up to the end of the request head; false when the client went first.
bool readRequestHead(int fd) {
    std::string head;
    char buffer[1024];
    // The whole head is searched each time because the blank line may be split between two reads.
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
    std::atomic<std::uint64_t> sent{0};
    std::atomic<bool> stopping{false};
    // Last: it goes first, ending the connections while the members they use still stand.
    detail::ThreadedListener listener{[this](int fd) { serve(fd); }};

    explicit Impl(Pieces p) : pieces(std::move(p)) {}
    // Runs before the members are destroyed, so the serving loops can see the flag while the
    // listener shuts down.
    ~Impl() { stopping = true; }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void serve(int fd) {
        if (!readRequestHead(fd)) return;
        for (std::uint64_t n = 0; !stopping; ++n) {
            const std::string piece = pieces(n);
            if (piece.empty() || !sendAll(fd, piece)) return;
        }
    }

    bool sendAll(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL turns a write to a departed client into an error; SIGPIPE would
            // otherwise end the test program. A send may take only part of the bytes, hence the
            // loop.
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
std::uint16_t EndlessPeer::port() const { return impl_->listener.port(); }
std::string EndlessPeer::hostPort() const { return "127.0.0.1:" + std::to_string(port()); }
std::uint64_t EndlessPeer::bytesSent() const { return impl_->sent.load(); }

}  // namespace qimo::fakes

/*
 * Checks that a request goes out right after the handshake, without waiting for the server's
 * session tickets, and that the client reads past late tickets to the answer. A small blocking TLS
 * server on its own thread withholds its tickets until the request head is complete, then sends
 * tickets, response and close in that order. The test runs one exchange directly and one through a
 * proxy, and compares the server's ticket count before and after each.
 */
#include "client/tls_socket.hpp"

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "client/exchange.hpp"
#include "fakes/fakes.hpp"
#include "support/run_sync.hpp"

namespace qimo {
namespace {

using namespace std::chrono_literals;

// An HTTPS server that sends its session tickets only once it has the whole request head, just
// ahead of the answer: a client that waits for them before sending its request never gets an
// answer, and one that sends at once must read past them to the answer. Blocking sockets, one
// connection at a time on its own thread.
class TicketHoldingServer {
  public:
    static constexpr int kTickets = 2;

    TicketHoldingServer() {
        const fakes::TestCa& ca = fakes::testCa();
        context_ = SSL_CTX_new(TLS_server_method());
        if (context_ == nullptr ||
            SSL_CTX_use_certificate_chain_file(context_, ca.certFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context_, ca.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            throw std::runtime_error("ticket server: certificate");
        }
        // Tickets can be sent on demand after the handshake only in TLS 1.3, which
        // SSL_new_session_ticket depends on.
        SSL_CTX_set_min_proto_version(context_, TLS1_3_VERSION);
        SSL_CTX_set_num_tickets(context_, 0);  // none with the handshake: sent by hand, later
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        // The port in addr is still 0, so the kernel picks a free one and getsockname reads it
        // back. Listening starts before the thread does, so a client may connect as soon as the
        // constructor returns.
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
            throw std::system_error(errno, std::system_category(), "ticket server: listen");
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~TicketHoldingServer() {
        ::shutdown(listener_, SHUT_RDWR);  // ends the blocked accept
        // Joined before the close, so the thread cannot call accept on a descriptor number that
        // has since been reused.
        thread_.join();
        ::close(listener_);
        SSL_CTX_free(context_);
    }

    TicketHoldingServer(const TicketHoldingServer&) = delete;
    TicketHoldingServer& operator=(const TicketHoldingServer&) = delete;

    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/held"; }
    int ticketsSent() const { return ticketsSent_.load(); }

  private:
    void serve() {
        for (;;) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            SSL* tls = SSL_new(context_);
            // A failed handshake drops just this connection and the loop goes on; a failed accept
            // is what ends the thread.
            if (tls != nullptr && SSL_set_fd(tls, client) == 1 && SSL_accept(tls) == 1) {
                answer(tls);
            }
            SSL_free(tls);
            ::close(client);
        }
    }

    void answer(SSL* tls) {
        std::string head;
        char buffer[4096];
        // The blank line may be split across two reads, so the search covers all the text gathered
        // so far.
        while (head.find("\r\n\r\n") == std::string::npos) {
            const int n = SSL_read(tls, buffer, sizeof buffer);
            if (n <= 0) return;  // the client gave up waiting
            head.append(buffer, static_cast<std::size_t>(n));
        }
        for (int i = 0; i < kTickets; ++i) {
            // SSL_new_session_ticket queues a ticket and SSL_do_handshake sends it, which puts it
            // on the wire ahead of the response. A ticket counts once both succeed.
            if (SSL_new_session_ticket(tls) == 1 && SSL_do_handshake(tls) == 1) ++ticketsSent_;
        }
        const std::string response =
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nheld!";
        SSL_write(tls, response.data(), static_cast<int>(response.size()));
        // Sends close_notify, so the client can tell an orderly end from a cut connection.
        SSL_shutdown(tls);
    }

    SSL_CTX* context_ = nullptr;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    // Written by the server thread and read by the test's thread.
    std::atomic<int> ticketsSent_{0};
    std::thread thread_;
};

TEST(TlsSocket, RequestLeavesBeforeTheServersTicketsWhichAreReadPastWithTheAnswer) {
    fakes::testCa();
    TicketHoldingServer server;
    fakes::FakeProxy proxy;
    for (const std::string& via : {std::string(), proxy.url()}) {
        SCOPED_TRACE(via.empty() ? "direct" : "through a proxy");
        // The count runs on across both passes: 0 to 2 for the first, 2 to 4 for the second.
        const int before = server.ticketsSent();
        ExchangeRequest request;
        request.url = server.url();
        request.proxy = via;
        request.timeout = 10s;
        const ExchangeResult result = qimo::testing::runSync(runExchange(std::move(request)));
        ASSERT_TRUE(result.errors.empty()) << result.errors.front().text();
        EXPECT_EQ(result.statusCode, 200);
        EXPECT_EQ(result.body, "held!");
        // The server counts its tickets before it writes the response, so the count is settled
        // once the body has arrived.
        EXPECT_EQ(server.ticketsSent() - before, TicketHoldingServer::kTickets);
    }
}

}  // namespace
}  // namespace qimo

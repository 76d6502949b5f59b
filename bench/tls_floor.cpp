// The platform floor under one upstream exchange: a bare OpenSSL client with one shared SSL_CTX
// doing connect, a full TLS handshake (no session reuse) and one GET against a loopback HTTPS
// server, N times, one at a time and 16 at a time (threads). Prints client CPU per exchange.
//
//   qimo-tls-floor [N]

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "cpu_clock.hpp"
#include "loopback_server.hpp"

namespace {

bool oneExchange(SSL_CTX* context, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
        static const std::string request =
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (SSL_connect(ssl) == 1 &&
            SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
            char buffer[16384];
            std::string response;
            for (int n; (n = SSL_read(ssl, buffer, sizeof buffer)) > 0;) response.append(buffer, n);
            ok = response.starts_with("HTTP/1.1 200");
        }
        SSL_free(ssl);
    }
    ::close(fd);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const int exchanges = argc > 1 ? std::atoi(argv[1]) : 400;
    qimo::bench::LoopbackServer server(std::string(2000, 'x'));

    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(context, qimo::fakes::testCa().caFile.c_str(), nullptr);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);

    for (int atOnce : {1, 16}) {
        qimo::bench::report("tls-floor", exchanges, atOnce, [&] {
            std::atomic<int> failed = 0;
            std::vector<std::thread> threads;
            threads.reserve(static_cast<std::size_t>(atOnce));
            for (int t = 0; t < atOnce; ++t) {
                threads.emplace_back([&, t] {
                    for (int i = t; i < exchanges; i += atOnce) {
                        if (!oneExchange(context, server.port())) ++failed;
                    }
                });
            }
            for (auto& thread : threads) thread.join();
            return failed.load();
        });
    }
    SSL_CTX_free(context);
    return 0;
}

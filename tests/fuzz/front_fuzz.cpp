// Any bytes as they would arrive on one connection, through the whole public front: the server's
// parser and limits, the token check, the request rules, the routes and the handlers, to the
// answer bytes. The service runs in this process on a loopback port, its upstream hosts on a
// port that refuses, so a handler that goes out fails at once; a proxy an input names is admitted
// only on loopback, and names resolve from a table (only "localhost"), so nothing leaves the
// machine and no name server is asked. Each input is sent on a fresh
// connection, followed by one request of our own whose answer, if the connection still stands,
// must come last: answers go out in the order the requests came.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/crypto.h>
#include <boost/asio/awaitable.hpp>

#include "api/api_metrics.hpp"
#include "api/api_settings.hpp"
#include "api/api_token.hpp"
#include "api/client_proxy_allow.hpp"
#include "api/public_port.hpp"
#include "api/routes.hpp"
#include "api/service_context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/metrics.hpp"
#include "harness.hpp"
#include "http/server.hpp"
#include "proxy/health_registry.hpp"
#include "proxy/proxy_metrics.hpp"
#include "proxy/proxy_settings.hpp"
#include "proxy/random_source.hpp"
#include "upstream/exchange_metrics.hpp"
#include "upstream/marketplace_settings.hpp"

namespace qimo::fuzz {

namespace {

constexpr std::string_view kLastRequest =
    "GET /fuzz-end HTTP/1.1\r\nHost: x\r\nX-Request-Id: fuzz-end\r\n\r\n";

// A port on loopback that refuses connections: bound, never listening.
std::uint16_t refusingPort() {
    static const std::uint16_t port = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t length = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
        return ntohs(addr.sin_port);  // fd stays open, so the port stays ours
    }();
    return port;
}

// The service as main builds it, on an ephemeral loopback port. Made once, never destroyed.
struct Front {
    Front() {
        const std::string nowhere = "127.0.0.1:" + std::to_string(refusingPort());
        marketplace.sellerHost = marketplace.searchHost = marketplace.shopHost = nowhere;
        proxies.gatewayHosts = {"127.0.0.1"};
        proxies.gatewayPort = refusingPort();
        proxies.proxyListBaseURL = "http://" + nowhere;
        // Half of the inputs bring a bearer token check into play: "Bearer fuzz-token-0123456789".
        api.tokens = {"fuzz-token-0123456789"};
        context = std::make_unique<ServiceContext>(
            ServiceContext{{marketplace, proxies, registry, random, &proxyMetrics}});
        routes = requireApiToken(api, serviceRoutes(*context));
        ServerConfig config;
        config.host = "127.0.0.1";
        config.port = 0;
        config.ioThreads = 1;
        // Short limits: an input that leaves a head unfinished costs little.
        config.limits = FrontLimits{std::chrono::milliseconds(100), std::chrono::milliseconds(100),
                                    std::chrono::seconds(2)};
        // The server runs until the process exits: OpenSSL must not free its tables at exit
        // under the I/O thread, which may still use them.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        auto listening = HttpServer::listen(withApiAnswers(config), apiHandler(metrics, routes));
        fuzzCheck(listening.has_value(), "the server did not start");
        server = std::move(*listening);
        server->start();
    }

    MarketplaceSettings marketplace = defaultMarketplaceSettings();
    ProxySettings proxies = defaultProxySettings();
    ApiSettings api;
    ProxyHealthRegistry registry;
    RandomSource random{1};
    MetricsRegistry metricsRegistry;
    ApiMetrics metrics{metricsRegistry};
    ExchangeMetrics exchanges{metricsRegistry};
    ProxyMetrics proxyMetrics{metricsRegistry, exchanges, registry};
    std::unique_ptr<ServiceContext> context;
    ProxyAllowList allow;
    RouteTable routes;
    std::unique_ptr<HttpServer> server;
};

Front& front() {
    static Front* const instance = new Front;
    return *instance;
}

void sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the server may close early: what it answered is still checked
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Everything the server sends until it closes (or stays quiet for 5 s, which is a failure).
// libFuzzer's timer signal interrupts the waits every second: an interrupted wait goes on.
std::string readToEnd(int fd) {
    using Clock = std::chrono::steady_clock;
    std::string text;
    char buffer[65536];
    for (;;) {
        const Clock::time_point quietUntil = Clock::now() + std::chrono::seconds(5);
        int ready = 0;
        do {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(quietUntil - Clock::now());
            pollfd wait{fd, POLLIN, 0};
            ready = ::poll(&wait, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        } while (ready < 0 && errno == EINTR);
        fuzzCheck(ready == 1, "the server neither answered nor closed within 5 s");
        ssize_t n = 0;
        do {
            n = ::recv(fd, buffer, sizeof buffer, 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string_view headerOf(std::string_view head, std::string_view name) {
    std::size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string_view::npos) {
        at += 2;
        if (head.size() - at > name.size() && head.substr(at, name.size()) == name &&
            head[at + name.size()] == ':') {
            const std::size_t end = head.find("\r\n", at);
            std::string_view value = head.substr(at + name.size() + 1, end - at - name.size() - 1);
            while (value.starts_with(' ')) value.remove_prefix(1);
            return value;
        }
    }
    return {};
}

// Checks one answer at the start of stream and takes it off; false when none is left.
bool takeAnswer(std::string_view& stream, bool headRequests, std::string& lastRequestId) {
    if (stream.empty()) return false;
    const std::size_t headEnd = stream.find("\r\n\r\n");
    fuzzCheck(headEnd != std::string_view::npos, "an answer without the end of its head");
    const std::string_view head = stream.substr(0, headEnd + 2);
    fuzzCheck(head.starts_with("HTTP/1.1 ") && head.size() > 13, "an answer that is not HTTP/1.1");
    const std::string_view code = head.substr(9, 3);
    fuzzCheck(code.find_first_not_of("0123456789") == std::string_view::npos && head[12] == ' ',
              "a bad status line");
    const int status = std::stoi(std::string(code));
    fuzzCheck(status >= 100 && status <= 599, "a status out of range");
    if (status < 200) {  // an interim answer ("100 Continue"): a head alone
        fuzzCheck(status == 100, "an interim answer other than 100 Continue");
        stream.remove_prefix(headEnd + 4);
        return true;
    }
    const std::string_view length = headerOf(head, "Content-Length");
    fuzzCheck(!length.empty() && length.find_first_not_of("0123456789") == std::string_view::npos,
              "an answer without a Content-Length");
    std::size_t bodyLength = std::stoul(std::string(length));
    // The answer to a HEAD request announces its length and sends no body: the next answer or the
    // end follows its head at once (no body the service sends starts like an answer).
    const std::string_view after = stream.substr(headEnd + 4);
    if (headRequests && (after.empty() || after.starts_with("HTTP/1.1 "))) bodyLength = 0;
    fuzzCheck(after.size() >= bodyLength, "an answer cut short");
    const std::string_view body = stream.substr(headEnd + 4, bodyLength);
    if (headerOf(head, "Content-Type") == "application/json" && !body.empty()) {
        const Result<Json> envelope = parseJson(body);
        fuzzCheck(envelope.has_value() && envelope->is_object() && envelope->contains("success"),
                  "a JSON answer that is not an envelope");
        fuzzCheck(body.ends_with("}\n"), "an envelope not ending in one newline");
    }
    lastRequestId = std::string(headerOf(head, "X-Request-Id"));
    stream.remove_prefix(headEnd + 4 + bodyLength);
    return true;
}

}  // namespace

void fuzzOne(std::string_view input) {
    Front& service = front();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(service.server->port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (connected != 0 && errno == EINTR) {  // the handshake goes on: wait until it is done
        pollfd wait{fd, POLLOUT, 0};
        while (::poll(&wait, 1, 5000) < 0 && errno == EINTR) {
        }
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        connected = error == 0 ? 0 : -1;
    }
    fuzzCheck(connected == 0, "no connection");
    sendAll(fd, input);
    sendAll(fd, kLastRequest);
    // No more from us: whatever is left unanswered ends with the connection.
    ::shutdown(fd, SHUT_WR);
    const std::string answers = readToEnd(fd);
    ::close(fd);

    std::string_view stream = answers;
    std::string lastId;
    std::size_t count = 0;
    // Whether some answer may be to a HEAD request (a method is one token, so "HEAD" is in it).
    const bool headRequests = input.find("HEAD") != std::string_view::npos;
    while (takeAnswer(stream, headRequests, lastId)) ++count;
    // Our own request, when it was answered, was answered last (unless the input borrowed its id).
    if (answers.find("X-Request-Id: fuzz-end\r\n") != std::string::npos &&
        input.find("fuzz-end") == std::string_view::npos) {
        fuzzCheck(lastId == "fuzz-end", "an answer after the last request's");
    }
    // A request takes at least 16 bytes ("GET / HTTP/1.0" and the blank line); what cannot be read
    // as one gets one answer at most before the connection closes.
    fuzzCheck(count <= input.size() / 16 + 2, "more answers than the bytes could hold requests");
}

}  // namespace qimo::fuzz

// One hop on one fresh connection. Every wait is on the connection itself; the hop's one timer
// (HopClock) closes the socket when the limit passes, and a cancelled coroutine's operation ends
// at once: either way the wait returns and the hop tells which it was.

#include "client/hop.hpp"

#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "client/certificate_failure.hpp"
#include "client/exchange_errors.hpp"
#include "client/response_reader.hpp"
#include "client/tls_context.hpp"
#include "client/tls_socket.hpp"

namespace qimo {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

std::string basicCredentials(const ProxyAddress& proxy) {
    const std::string pair = proxy.user + ":" + proxy.password;
    std::string encoded(4 * ((pair.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                       reinterpret_cast<const unsigned char*>(pair.data()),
                                       static_cast<int>(pair.size()));
    encoded.resize(static_cast<std::size_t>(length));
    return "Basic " + encoded;
}

std::string withoutBrackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return std::string(host);
}

bool isAddressLiteral(const std::string& host) {
    error_code notAnAddress;
    asio::ip::make_address(host, notAnAddress);
    return !notAnAddress;
}

bool isPeerClosed(const error_code& error) {
    return error == asio::error::eof || error == ssl::error::stream_truncated;
}

// What a failed read or write says, Go-style: "connection reset by peer", "broken pipe".
std::string ioCause(const char* operation, const error_code& error) {
    if (isPeerClosed(error)) return "EOF";
    std::string text = error.message();
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return fmt::format("{}: {}", operation, text);
}

// What a hop in flight works with.
struct HopRun {
    const HopPlan& plan;
    HopClock& clock;
    HopResult& result;

    bool viaProxy() const { return plan.proxy.has_value(); }

    // The connection failed after it was up: the limit, or the cause.
    void failed(std::string cause) {
        result.end = HopResult::End::failedAfterConnect;
        result.timedOut = clock.expired();
        result.cause = std::move(cause);
    }
};

// Writes the request, then reads until the reader has the whole response or gives up. False
// when the connection failed (recorded in run); the reader's own failure is left to the caller.
template <class Stream>
asio::awaitable<bool> talk(Stream& stream, std::string_view request, ResponseReader& reader,
                           HopRun& run) {
    error_code error;
    co_await asio::async_write(stream, asio::buffer(request),
                               asio::redirect_error(asio::use_awaitable, error));
    if (error) {
        co_await throwIfCancelled();
        run.failed(ioCause("write", error));
        co_return false;
    }
    // Held while the peer is awaited, by every exchange in flight: small, as the answers are
    // (a record that does not fit comes out over several reads, without another system call).
    // What the reader cannot parse yet it keeps itself, within its limits.
    std::array<char, 4096> buffer;
    while (reader.state() == ResponseReader::State::reading) {
        const std::size_t count = co_await stream.async_read_some(
            asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
        if (count > 0) reader.feed(std::string_view(buffer.data(), count));
        if (!error) continue;
        if (isPeerClosed(error) && !run.clock.expired()) {
            reader.peerClosed();
            break;
        }
        co_await throwIfCancelled();
        if (reader.state() != ResponseReader::State::reading) break;
        run.failed(ioCause("read", error));
        co_return false;
    }
    co_return true;
}

// A reader's failure as the hop's end. False when the reader did not fail.
bool readerFailed(const ResponseReader& reader, const ResponseLimits& limits, HopRun& run) {
    switch (reader.failure()) {
        case ResponseReader::Failure::none:
            return false;
        case ResponseReader::Failure::headersTooLarge:
            run.result.end = HopResult::End::headersTooLarge;
            run.result.limitPassed = limits.head;
            return true;
        case ResponseReader::Failure::bodyTooLarge:
            run.result.end = HopResult::End::bodyTooLarge;
            run.result.limitPassed = limits.body;
            return true;
        default:
            run.failed(reader.failureText());
            return true;
    }
}

// TLS with the peer named host: SNI for a name, the name or address checked in its certificate.
// An empty text when it is up; otherwise what failed.
template <class Tls>
asio::awaitable<std::string> handshake(Tls& tls, const std::string& host) {
    SSL* native = tls.native_handle();
    if (isAddressLiteral(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), host.c_str());
    } else {
        SSL_set_tlsext_host_name(native, host.c_str());
        SSL_set1_host(native, host.c_str());
    }
    error_code error;
    co_await tls.async_handshake(ssl::stream_base::client,
                                 asio::redirect_error(asio::use_awaitable, error));
    if (!error) co_return std::string();
    co_await throwIfCancelled();
    const long verified = SSL_get_verify_result(native);
    if (verified != X509_V_OK) {
        co_return tlsVerifyText(
            certificateFailureReason(native, verified, host, std::chrono::system_clock::now()));
    }
    if (error.category() == asio::error::get_ssl_category()) {
        const char* reason = ERR_reason_error_string(static_cast<unsigned long>(error.value()));
        co_return tlsHandshakeText(reason != nullptr ? reason : "protocol error");
    }
    co_return tlsHandshakeText(ioCause("read", error));
}

// Reads the target's response over stream into the result.
template <class Stream>
asio::awaitable<void> request(Stream& stream, HopRun& run) {
    ResponseReader reader(run.plan.limits);
    const std::string text = requestText(run.plan);
    const bool read = co_await talk(stream, text, reader, run);
    run.result.headReceived = reader.headComplete();
    if (!read || readerFailed(reader, run.plan.limits, run)) co_return;
    run.result.end = HopResult::End::answered;
    run.result.statusCode = reader.statusCode();
    run.result.status = reader.status();
    run.result.body = std::move(reader.body());
    run.result.setCookies = reader.setCookies();
    run.result.location = reader.location();
}

template <class Tls>
asio::awaitable<void> handshakeAndRequest(Tls& tls, HopRun& run) {
    std::string failure = co_await handshake(tls, run.plan.target.host);
    if (!failure.empty()) {
        run.failed(std::move(failure));
        co_return;
    }
    co_await request(tls, run);
}

// TLS with the target over stream, then the request: on the socket itself, or inside the TLS
// connection to an https proxy.
template <class Stream>
asio::awaitable<void> requestOverTls(Stream& stream, HopRun& run) {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
        TlsSocket tls(stream, sharedTlsContext().native_handle());
        co_await handshakeAndRequest(tls, run);
    } else {
        ssl::stream<Stream&> tls(stream, sharedTlsContext());
        co_await handshakeAndRequest(tls, run);
    }
}

// Over a connection to the peer (the target, or the proxy): the tunnel first when the proxy
// is to carry TLS to the target.
template <class Stream>
asio::awaitable<void> overConnection(Stream& stream, HopRun& run) {
    const TargetUrl& target = run.plan.target;
    if (const auto& proxy = run.plan.proxy; proxy && target.isHttps()) {
        const ResponseLimits limits{
            .head = std::min(run.plan.limits.head, kMaxTunnelAnswerHeadBytes),
            .body = run.plan.limits.body};
        ResponseReader answer(limits, ResponseReader::Shape::headOnly);
        if (!co_await talk(stream, tunnelRequestText(target, *proxy), answer, run) ||
            readerFailed(answer, limits, run)) {
            co_return;
        }
        if (answer.statusCode() / 100 != 2) {
            run.result.end = HopResult::End::tunnelRefused;
            run.result.tunnelStatus = answer.status();
            co_return;
        }
        co_await requestOverTls(stream, run);
    } else if (!run.viaProxy() && target.isHttps()) {
        co_await requestOverTls(stream, run);
    } else {
        co_await request(stream, run);
    }
}

}  // namespace

std::string requestText(const HopPlan& plan) {
    const TargetUrl& target = plan.target;
    const bool toProxy = plan.proxy && !target.isHttps();
    // A proxy is asked for the whole URL; otherwise the path and query.
    // A caller's Host or Accept-Encoding stands in place of ours, among the caller's lines.
    const auto callerSets = [&plan](std::string_view prefix) {
        return std::ranges::any_of(plan.headerLines, [prefix](const std::string& line) {
            return line.starts_with(prefix);
        });
    };
    std::string text = fmt::format(
        "GET {} HTTP/1.1\r\n",
        toProxy ? fmt::format("{}://{}{}", target.scheme, target.hostHeader(), target.target)
                : target.target);
    if (!callerSets("Host: ")) text += fmt::format("Host: {}\r\n", target.hostHeader());
    if (toProxy && plan.proxy->hasCredentials) {
        text += fmt::format("Proxy-Authorization: {}\r\n", basicCredentials(*plan.proxy));
    }
    if (!callerSets("Accept-Encoding: ")) text += "Accept-Encoding: gzip\r\n";
    if (toProxy) text += "Proxy-Connection: Keep-Alive\r\n";
    if (!plan.cookie.empty()) text += fmt::format("Cookie: {}\r\n", plan.cookie);
    for (const auto& line : plan.headerLines) {
        text += line;
        text += "\r\n";
    }
    text += "\r\n";
    return text;
}

std::string tunnelRequestText(const TargetUrl& target, const ProxyAddress& proxy) {
    const std::string authority = fmt::format("{}:{}", target.hostInUrl(), target.port);
    std::string text = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", authority, authority);
    if (proxy.hasCredentials) {
        text += fmt::format("Proxy-Authorization: {}\r\n", basicCredentials(proxy));
    }
    text += "Proxy-Connection: Keep-Alive\r\n\r\n";
    return text;
}

asio::awaitable<HopResult> runHop(const HopPlan& plan) {
    HopResult result;
    const auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    HopClock clock(executor, socket);
    clock.expireAt(HopClock::Clock::now() + plan.timeout);

    const std::string host = withoutBrackets(plan.proxy ? plan.proxy->host : plan.target.host);
    const auto port = static_cast<std::uint16_t>(plan.proxy ? plan.proxy->port : plan.target.port);
    result.dial = co_await dial(socket, host, port, plan.pins, clock);
    switch (result.dial.kind) {
        case DialOutcome::Kind::connected:
            break;
        case DialOutcome::Kind::lookupFailed:
            result.end = HopResult::End::lookupFailed;
            result.timedOut = result.dial.lookup.kind == LookupFailure::Kind::timedOut;
            co_return result;
        case DialOutcome::Kind::socketFailed:
            result.end = HopResult::End::socketFailed;
            co_return result;
        case DialOutcome::Kind::connectFailed:
            result.end = HopResult::End::connectFailed;
            result.timedOut = result.dial.timedOut;
            co_return result;
    }
    result.connected = true;
    result.connectedAddress = result.dial.address;
    // From here on one deadline for everything on the connection.
    clock.expireAt(HopClock::Clock::now() + plan.timeout);

    HopRun run{plan, clock, result};
    if (plan.proxy && plan.proxy->scheme == "https") {
        TlsSocket proxyTls(socket, sharedTlsContext().native_handle());
        const std::string failure = co_await handshake(proxyTls, host);
        if (!failure.empty()) {
            run.failed(proxyConnectText(failure));
            co_return result;
        }
        co_await overConnection(proxyTls, run);
    } else {
        co_await overConnection(socket, run);
    }
    co_return result;
}

}  // namespace qimo

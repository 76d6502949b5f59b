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

#include "client/cancellation.hpp"
#include "client/certificate_failure.hpp"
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

using Stage = ExchangeFailure::Stage;
using Peer = ExchangeFailure::Peer;

// Why a stage after connect failed: what the connection reported, or a lower layer's text.
struct Cause {
    error_code error;
    std::string detail;
    bool certificateRejected = false;
};

// Whose answer a reader reads: the proxy's to CONNECT, or the target's.
enum class Answer { tunnel, target };

// The stage a read failed in: the proxy's answer, or the target's head or body.
Stage readStage(const ResponseReader& reader, Answer answer) {
    if (answer == Answer::tunnel) return Stage::proxyAnswer;
    return reader.headComplete() ? Stage::body : Stage::head;
}

// What a hop in flight works with.
struct HopRun {
    const HopPlan& plan;
    HopClock& clock;
    HopResult& result;

    Peer dialled() const { return plan.proxy ? Peer::proxy : Peer::target; }

    // The failure of stage, with what every stage tells: the URL, and the address dialled.
    ExchangeFailure& fail(Stage stage, Peer peer, std::string address) {
        ExchangeFailure& failure = result.failure.emplace();
        failure.stage = stage;
        failure.peer = peer;
        failure.url = plan.target.shown;
        failure.address = std::move(address);
        failure.timeout = plan.timeout;
        return failure;
    }

    // The connection failed after it was up: the deadline when it had passed (whatever the
    // wait then reported), or the cause.
    void failed(Stage stage, Peer peer, Cause cause, bool headReceived = false) {
        const bool late = clock.expired();
        ExchangeFailure& failure =
            fail(late ? Stage::deadline : stage, late ? dialled() : peer, connectedAddress);
        failure.headReceived = headReceived;
        if (late) return;
        failure.error = cause.error;
        failure.detail = std::move(cause.detail);
        failure.certificateRejected = cause.certificateRejected;
    }

    std::string connectedAddress;  // "ip:port" of the peer connected to (the proxy's with one)
};

// Writes the request, then reads until the reader has the whole response or gives up. False
// when the connection failed (recorded in run); the reader's own failure is left to the caller.
template <class Stream>
asio::awaitable<bool> talk(Stream& stream, std::string_view request, ResponseReader& reader,
                           Answer answer, HopRun& run) {
    const Peer peer = answer == Answer::tunnel ? Peer::proxy : Peer::target;
    error_code error;
    co_await asio::async_write(stream, asio::buffer(request),
                               asio::redirect_error(asio::use_awaitable, error));
    if (error) {
        co_await throwIfCancelled();
        run.failed(Stage::request, peer, Cause{.error = error, .detail = {}});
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
        run.failed(readStage(reader, answer), peer, Cause{.error = error, .detail = {}},
                   answer == Answer::target && reader.headComplete());
        co_return false;
    }
    co_return true;
}

// A reader's failure as the hop's end. False when the reader did not fail.
bool readerFailed(const ResponseReader& reader, const ResponseLimits& limits, Answer answer,
                  HopRun& run) {
    const Peer peer = answer == Answer::tunnel ? Peer::proxy : Peer::target;
    const auto overLimit = [&](ExchangeFailure::Part part, std::uint64_t limit) {
        ExchangeFailure& failure = run.fail(Stage::limit, peer, run.connectedAddress);
        failure.limitPart = part;
        failure.limit = limit;
    };
    switch (reader.failure()) {
        case ResponseReader::Failure::none:
            return false;
        case ResponseReader::Failure::headersTooLarge:
            overLimit(ExchangeFailure::Part::head, limits.head);
            return true;
        case ResponseReader::Failure::bodyTooLarge:
            overLimit(ExchangeFailure::Part::body, limits.body);
            return true;
        default:
            run.failed(readStage(reader, answer), peer,
                       Cause{.error = {}, .detail = reader.failureText()},
                       answer == Answer::target && reader.headComplete());
            return true;
    }
}

// TLS with the peer named host: SNI for a name, the name or address checked in its certificate.
// Nothing when it is up; otherwise what failed.
template <class Tls>
asio::awaitable<std::optional<Cause>> handshake(Tls& tls, const std::string& host) {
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
    if (!error) co_return std::nullopt;
    co_await throwIfCancelled();
    const long verified = SSL_get_verify_result(native);
    if (verified != X509_V_OK) {
        co_return Cause{.error = error,
                        .detail = certificateFailureReason(native, verified, host,
                                                           std::chrono::system_clock::now()),
                        .certificateRejected = true};
    }
    if (error.category() == asio::error::get_ssl_category()) {
        const char* reason = ERR_reason_error_string(static_cast<unsigned long>(error.value()));
        co_return Cause{.error = error, .detail = reason != nullptr ? reason : "protocol error"};
    }
    co_return Cause{.error = error, .detail = {}};
}

// Reads the target's response over stream into the result.
template <class Stream>
asio::awaitable<void> request(Stream& stream, HopRun& run) {
    ResponseReader reader(run.plan.limits);
    const std::string text = requestText(run.plan);
    if (!co_await talk(stream, text, reader, Answer::target, run) ||
        readerFailed(reader, run.plan.limits, Answer::target, run)) {
        co_return;
    }
    run.result.statusCode = reader.statusCode();
    run.result.status = reader.status();
    run.result.body = std::move(reader.body());
    run.result.setCookies = reader.setCookies();
    run.result.location = reader.location();
}

template <class Tls>
asio::awaitable<void> handshakeAndRequest(Tls& tls, HopRun& run) {
    if (std::optional<Cause> failure = co_await handshake(tls, run.plan.target.host)) {
        run.failed(Stage::tls, Peer::target, std::move(*failure));
        co_return;
    }
    co_await request(tls, run);
}

// TLS with the target over stream, then the request: on the socket itself, or inside the TLS
// connection to an https proxy.
template <class Stream>
asio::awaitable<void> requestOverTls(Stream& stream, HopRun& run) {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
        TlsSocket tls(stream, threadTlsContext().native_handle());
        co_await handshakeAndRequest(tls, run);
    } else {
        ssl::stream<Stream&> tls(stream, threadTlsContext());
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
        if (!co_await talk(stream, tunnelRequestText(target, *proxy), answer, Answer::tunnel,
                           run) ||
            readerFailed(answer, limits, Answer::tunnel, run)) {
            co_return;
        }
        if (answer.statusCode() / 100 != 2) {
            ExchangeFailure& refused =
                run.fail(Stage::proxyAnswer, Peer::proxy, run.connectedAddress);
            refused.host = proxy->hostPort();
            refused.status = answer.statusCode();
            refused.statusLine = answer.status();
            co_return;
        }
        co_await requestOverTls(stream, run);
    } else if (!run.plan.proxy && target.isHttps()) {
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
    HopRun run{plan, clock, result, {}};

    const std::string host = withoutBrackets(plan.proxy ? plan.proxy->host : plan.target.host);
    const auto port = static_cast<std::uint16_t>(plan.proxy ? plan.proxy->port : plan.target.port);
    DialOutcome dialled = co_await dial(socket, host, port, plan.pins, clock);
    switch (dialled.kind) {
        case DialOutcome::Kind::connected:
            break;
        case DialOutcome::Kind::lookupFailed: {
            ExchangeFailure& failure = run.fail(Stage::lookup, run.dialled(), "");
            // As the caller wrote it: a proxy's IPv6 literal keeps its brackets.
            failure.host = plan.proxy ? plan.proxy->host : plan.target.host;
            failure.lookup = std::move(dialled.lookup);
            co_return result;
        }
        case DialOutcome::Kind::socketFailed:
            run.fail(Stage::socket, run.dialled(), std::move(dialled.address)).error =
                dialled.error;
            co_return result;
        case DialOutcome::Kind::connectFailed: {
            ExchangeFailure& failure =
                run.fail(Stage::connect, run.dialled(), std::move(dialled.address));
            failure.timedOut = dialled.timedOut;
            failure.error = dialled.error;
            co_return result;
        }
    }
    run.connectedAddress = std::move(dialled.address);
    // From here on one deadline for everything on the connection.
    clock.expireAt(HopClock::Clock::now() + plan.timeout);

    if (plan.proxy && plan.proxy->scheme == "https") {
        TlsSocket proxyTls(socket, threadTlsContext().native_handle());
        if (std::optional<Cause> failure = co_await handshake(proxyTls, host)) {
            run.failed(Stage::tls, Peer::proxy, std::move(*failure));
            co_return result;
        }
        co_await overConnection(proxyTls, run);
    } else {
        co_await overConnection(socket, run);
    }
    co_return result;
}

}  // namespace qimo

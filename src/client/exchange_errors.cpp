/*
 * Turns a typed ExchangeFailure into the list of error texts that people read. failureErrors picks
 * the text by stage: small helpers word the cause, behindProxy marks a proxy's failure where that
 * applies, and requestError wraps the cause with the URL. Lookup, socket and connect failures go
 * through connectFailure and give two entries, the others give one. Nothing here keeps state, so
 * the result depends only on the failure and on the wording of the system and library messages.
 */
#include "client/exchange_errors.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "base/ascii_case.hpp"
#include "base/text_form.hpp"

namespace qimo {

using Stage = ExchangeFailure::Stage;
using Peer = ExchangeFailure::Peer;

std::string socketAddressText(std::string_view ip, int port) {
    // A colon can only occur in an IPv6 address, whose brackets keep the port apart from it. The
    // ip must come without brackets, or they would be doubled.
    if (ip.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", ip, port);
    return fmt::format("{}:{}", ip, port);
}

namespace {

// A system's text starting in lower case, as Go's texts do.
std::string lowerFirst(std::string text) {
    // Changes the first character only, so "No route to host" becomes "no route to host". The
    // check is needed because an empty text has no first character to write to.
    if (!text.empty()) text[0] = asciiLower(text[0]);
    return text;
}

// The system's text for an errno value.
std::string systemText(int osErrno) {
    // The text is copied into a string before the function returns, as the pointer may refer to
    // this local buffer.
    char buffer[128];
    // GNU strerror_r returns the text, which may or may not live in buffer.
    return lowerFirst(strerror_r(osErrno, buffer, sizeof buffer));
}

// What a failed read or write says, Go-style: "read: connection reset by peer", "write: broken
// pipe"; a peer that closed is "EOF".
std::string ioCause(const char* operation, const boost::system::error_code& error) {
    // A TLS stream cut off without its closing message counts as a plain close. The operation is
    // left out in both cases, so even a failed write can read "EOF".
    if (error == boost::asio::error::eof || error == boost::asio::ssl::error::stream_truncated) {
        return "EOF";
    }
    return fmt::format("{}: {}", operation, lowerFirst(error.message()));
}

std::string proxyConnectText(std::string_view cause) {
    return fmt::format("proxyconnect tcp: {}", cause);
}

std::string behindProxy(Peer peer, std::string text) {
    if (peer == Peer::proxy) return proxyConnectText(text);
    return text;
}

Error requestError(std::string_view shownUrl, std::string_view cause) {
    return Error{fmt::format("Get \"{}\": {}", shownUrl, cause), nullptr};
}

std::string lookupCause(const LookupFailure& failure) {
    // A failed lookup leaves the switch and uses the resolver's own cause. If that is empty, the
    // fixed words keep the message from ending in a bare colon.
    switch (failure.kind) {
        case LookupFailure::Kind::noSuchHost:
            return "no such host";
        case LookupFailure::Kind::timedOut:
            return "i/o timeout";
        case LookupFailure::Kind::failed:
            break;
    }
    return failure.cause.empty() ? std::string("lookup failed") : failure.cause;
}

// The peer's certificate did not verify ("self-signed certificate", "hostname mismatch"), or
// the handshake failed otherwise.
std::string tlsText(const ExchangeFailure& failure) {
    if (failure.certificateRejected) {
        return fmt::format("tls: failed to verify certificate: {}", failure.detail);
    }
    // The detail wins when there is one. Otherwise the connection's error is worded as a read, so
    // a peer that hangs up during the handshake gives "tls: handshake failed: EOF".
    return fmt::format("tls: handshake failed: {}",
                       failure.detail.empty() ? ioCause("read", failure.error) : failure.detail);
}

// A read's failure: the reader's own text, or the connection's.
std::string readCause(const ExchangeFailure& failure) {
    return failure.detail.empty() ? ioCause("read", failure.error) : failure.detail;
}

// Once the target's status line arrived, the failure is in reading the response.
ErrorList afterConnect(const ExchangeFailure& failure, const std::string& cause) {
    // For the cause "EOF" this gives "Get \"URL\": EOF" before the head has arrived and "Get
    // \"URL\": reading response body: EOF" after it. The flag decides this and not the stage, so a
    // deadline gets the same distinction.
    return ErrorList{requestError(
        failure.url, failure.headReceived ? "reading response body: " + cause : cause)};
}

}  // namespace

std::string connectCauseText(int osErrno) {
    switch (osErrno) {
        case ECONNREFUSED:
            return "connect: connection refused";
        // Has no "connect: " in front, so a timeout reported by the system reads the same as one
        // from the exchange's own limit in failureErrors.
        case ETIMEDOUT:
            return "i/o timeout";
        default:
            break;
    }
    return "connect: " + systemText(osErrno);
}

std::string socketCauseText(int osErrno) { return "socket: " + systemText(osErrno); }

std::string dialErrorText(Peer peer, std::string_view address, std::string_view cause) {
    return behindProxy(peer, fmt::format("dial tcp {}: {}", address, cause));
}

std::string lookupErrorText(Peer peer, std::string_view host, std::string_view cause) {
    return behindProxy(peer, fmt::format("dial tcp: lookup {}: {}", host, cause));
}

ErrorList connectFailure(std::string_view shownUrl, std::string connectText) {
    ErrorList errors;
    // The request error is built first because it needs connectText, which the next line moves
    // away. Inserting at the front then puts the plain connect error ahead of it.
    errors.push_back(requestError(shownUrl, connectText));
    errors.insert(errors.begin(), Error{std::move(connectText), nullptr});
    return errors;
}

std::string tunnelRefusedText(std::string_view proxyHostPort, std::string_view status) {
    return fmt::format("proxy {} refused the tunnel: {}", proxyHostPort, status);
}

std::string deadlineText(Peer peer, std::string_view address, std::chrono::milliseconds timeout) {
    // The word "proxy " inside the sentence names the peer, so this text is not put behind
    // "proxyconnect tcp" as dial errors are.
    return fmt::format("connection to {}{}: i/o timeout (deadline {} after connect)",
                       peer == Peer::proxy ? "proxy " : "", address, formatDuration(timeout));
}

ErrorList failureErrors(const ExchangeFailure& failure) {
    switch (failure.stage) {
        case Stage::setup:
            // The one stage reported without the "Get" wrapping: the parser's text stands alone.
            return ErrorList{Error{failure.detail, nullptr}};
        case Stage::descriptors:
            return ErrorList{requestError(
                failure.url,
                fmt::format("no file descriptor free within {}", formatDuration(failure.timeout)))};
        case Stage::lookup:
            return connectFailure(failure.url, lookupErrorText(failure.peer, failure.host,
                                                               lookupCause(failure.lookup)));
        case Stage::socket:
            return connectFailure(failure.url,
                                  dialErrorText(failure.peer, failure.address,
                                                socketCauseText(failure.error.value())));
        case Stage::connect:
            return connectFailure(
                failure.url,
                dialErrorText(failure.peer, failure.address,
                              failure.timedOut ? std::string("i/o timeout")
                                               : connectCauseText(failure.error.value())));
        case Stage::tls:
            return afterConnect(failure, behindProxy(failure.peer, tlsText(failure)));
        case Stage::proxyAnswer:
            // A status other than 0 means that the proxy did answer, and its status line is
            // quoted. With 0 the answer broke off, so the cause is that of a failed read.
            if (failure.status != 0) {
                return ErrorList{
                    requestError(failure.url, tunnelRefusedText(failure.host, failure.statusLine))};
            }
            return afterConnect(failure, readCause(failure));
        case Stage::request:
            return afterConnect(failure, ioCause("write", failure.error));
        case Stage::head:
        case Stage::body:
            // Both stages share one wording, since afterConnect adds the part about the body by
            // itself.
            return afterConnect(failure, readCause(failure));
        case Stage::limit:
            return ErrorList{requestError(
                failure.url,
                fmt::format("response {} larger than {} bytes",
                            failure.limitPart == ExchangeFailure::Part::head ? "headers" : "body",
                            failure.limit))};
        case Stage::deadline:
            return afterConnect(failure,
                                deadlineText(failure.peer, failure.address, failure.timeout));
        case Stage::redirect:
            return ErrorList{requestError(
                failure.url, failure.detail.empty()
                                 ? fmt::format("stopped after {} redirects", failure.limit)
                                 : "redirect: " + failure.detail)};
    }
    // Each stage above returns, so this is reached only by a value outside the enum, and the list
    // is then empty.
    return {};
}

}  // namespace qimo

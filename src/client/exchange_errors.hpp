#pragma once

// The error texts of a failed exchange, in one Go-like form, each naming the stage that failed
// (the lookup, the connect, the proxy's answer, the handshake, reading). Callers classify failures
// by markers in these texts: "proxyconnect tcp", "Proxy Authentication Required", "timeout",
// "connection refused".

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qimo {

// "[::1]:443" / "127.0.0.1:8080".
std::string socketAddressText(std::string_view ip, int port);

// What a failed connect() reported, Go-style: 111 -> "connect: connection refused",
// 110 -> "i/o timeout", others -> "connect: " + the system's text in lower case.
std::string connectCauseText(int osErrno);

// Why no socket could be made for a connect: "socket: " + the system's text in lower case
// (EMFILE -> "socket: too many open files").
std::string socketCauseText(int osErrno);

// A failure on the way to the proxy itself: "proxyconnect tcp: CAUSE".
std::string proxyConnectText(std::string_view cause);

// "dial tcp ADDRESS: CAUSE", behind "proxyconnect tcp: " when the peer was the proxy.
std::string dialErrorText(bool toProxy, std::string_view address, std::string_view cause);

// "dial tcp: lookup HOST: CAUSE", behind "proxyconnect tcp: " when HOST is the proxy.
std::string lookupErrorText(bool toProxy, std::string_view host, std::string_view cause);

// Why the whole request failed: "Get \"URL\": CAUSE".
Error requestError(std::string_view shownUrl, std::string_view cause);

// A connect failure is reported twice: the connect error itself, then the request error.
ErrorList connectFailure(std::string_view shownUrl, std::string connectText);

// The proxy answered CONNECT with a non-2xx status; status is "407 Proxy Authentication
// Required" as received.
std::string tunnelRefusedText(std::string_view proxyHostPort, std::string_view status);

// The connection's deadline (connected moment + timeout) passed; address is the proxy's when
// the exchange goes through one.
std::string deadlineText(bool toProxy, std::string_view address, std::chrono::milliseconds timeout);

// The target's (or an https proxy's) certificate did not verify: "tls: failed to verify
// certificate: " + OpenSSL's reason ("self-signed certificate", "hostname mismatch").
std::string tlsVerifyText(std::string_view reason);

// The TLS handshake failed otherwise: "tls: handshake failed: " + the cause.
std::string tlsHandshakeText(std::string_view cause);

// Replaces every occurrence of secret (when at least 3 bytes long) with "***".
std::string withoutSecret(std::string text, std::string_view secret);

}  // namespace qimo

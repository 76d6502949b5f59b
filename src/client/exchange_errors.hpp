#pragma once

// The error texts of a failed exchange, in one Go-like form, each naming the stage that failed
// (the lookup, the connect, the proxy's answer, the handshake, reading), all made here from the
// typed failure (exchange_failure.hpp). Nothing in the service decides on these texts; they
// are relied on as they read by:
//   - callers' answers: the "请求失败: [...]", "查询请求失败: [...]", "获取代理失败: [...]" and
//     "代理连接失败: [...]" messages carry the list, and clients see them in the answer's body;
//   - the logs ("请求错误详情: [...]") and the status page's last failure of each peer
//     (exchange_metrics), read by operators;
//   - the tests, which assert them byte for byte.
// A change to any of them is a change of what the service shows.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "client/exchange_failure.hpp"

namespace qimo {

// The failure's error list: for a lookup, socket or connect failure the dial error itself, then
// the request error built on it; for any other, the request error alone ("Get \"URL\": CAUSE");
// for an unusable proxy, URL or header, the parser's error.
ErrorList failureErrors(const ExchangeFailure& failure);

// The parts the texts above are built of, public for their tests.

// "[::1]:443" / "127.0.0.1:8080".
std::string socketAddressText(std::string_view ip, int port);

// What a failed connect() reported, Go-style: 111 -> "connect: connection refused",
// 110 -> "i/o timeout", others -> "connect: " + the system's text in lower case.
std::string connectCauseText(int osErrno);

// Why no socket could be made for a connect: "socket: " + the system's text in lower case
// (EMFILE -> "socket: too many open files").
std::string socketCauseText(int osErrno);

// "dial tcp ADDRESS: CAUSE", behind "proxyconnect tcp: " when the peer was the proxy.
std::string dialErrorText(ExchangeFailure::Peer peer, std::string_view address,
                          std::string_view cause);

// "dial tcp: lookup HOST: CAUSE", behind "proxyconnect tcp: " when HOST is the proxy.
std::string lookupErrorText(ExchangeFailure::Peer peer, std::string_view host,
                            std::string_view cause);

// A connect failure is reported twice: the connect error itself, then the request error.
ErrorList connectFailure(std::string_view shownUrl, std::string connectText);

// The proxy answered CONNECT with a non-2xx status; status is "407 Proxy Authentication
// Required" as received.
std::string tunnelRefusedText(std::string_view proxyHostPort, std::string_view status);

// The connection's deadline (connected moment + timeout) passed; address is the proxy's when
// the exchange goes through one.
std::string deadlineText(ExchangeFailure::Peer peer, std::string_view address,
                         std::chrono::milliseconds timeout);

}  // namespace qimo

#pragma once

// The one TLS client context of the process: the shared trust store, peers verified, TLS 1.2 and
// 1.3 only, no session kept or resumed (the upstream must not be able to link two exchanges
// that went through different proxies). Built once at start and never changed afterwards, so
// every connection on every I/O thread makes its SSL from it.

namespace boost::asio::ssl {
class context;
}

namespace qimo {

// Built on first use (thread-safe); initExchange builds it before any thread runs.
boost::asio::ssl::context& sharedTlsContext();

}  // namespace qimo

#pragma once

// The TLS client contexts of the process: the shared trust store, peers verified, TLS 1.2 and
// 1.3 only, no session kept or resumed (the upstream must not be able to link two exchanges
// that went through different proxies). Each I/O thread makes its connections from a context of
// its own, with its own OpenSSL library context, so that threads never wait on each other's
// algorithm fetches. Contexts are built on a thread's first use and never change afterwards.
// Chains that verified are kept a while (client/verified_chains.hpp), so a peer met again costs
// its handshake and not a second verification of its chain.

namespace boost::asio::ssl {
class context;
}

namespace qimo {

// The calling thread's context (built on its first call; thread-safe). initExchange builds the
// first before any thread runs, so a trust store that cannot be read shows at start.
boost::asio::ssl::context& threadTlsContext();

}  // namespace qimo

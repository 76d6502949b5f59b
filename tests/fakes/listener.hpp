#pragma once

// Internal to the fakes: the listening socket and the accept loop that every fake server shares.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "fakes/io_threads.hpp"

namespace qimo::fakes::detail {

// Binds address:port (0: ephemeral), listens, and returns the bound port.
inline std::uint16_t listenOn(boost::asio::ip::tcp::acceptor& acceptor, const std::string& address,
                              std::uint16_t port) {
    namespace asio = boost::asio;
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(address), port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    closeOnExec(acceptor.native_handle());
    return acceptor.local_endpoint().port();
}

// Hands every accepted socket, on a strand of its own, to onSocket until the acceptor is closed.
// A failed accept (out of descriptors in a load test) is retried after 5 ms rather than at once.
template <typename OnSocket>
void acceptConnections(boost::asio::ip::tcp::acceptor& acceptor, boost::asio::steady_timer& retry,
                       boost::asio::io_context& io, OnSocket onSocket) {
    namespace asio = boost::asio;
    acceptor.async_accept(asio::make_strand(io), [&acceptor, &retry, &io, onSocket](
                                                     boost::system::error_code ec,
                                                     asio::ip::tcp::socket socket) mutable {
        if (ec == asio::error::operation_aborted) return;
        if (ec) {
            retry.expires_after(std::chrono::milliseconds(5));
            retry.async_wait([&acceptor, &retry, &io, onSocket](boost::system::error_code e) {
                if (!e) acceptConnections(acceptor, retry, io, onSocket);
            });
            return;
        }
        closeOnExec(socket.native_handle());
        onSocket(std::move(socket));
        acceptConnections(acceptor, retry, io, std::move(onSocket));
    });
}

}  // namespace qimo::fakes::detail

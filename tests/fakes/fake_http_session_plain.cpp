// The scripted server's plain-HTTP connections.

#include "fakes/fake_http_session.hpp"

namespace qimo::fakes::detail {

// Wraps an accepted socket in a session without TLS, which its own pending handlers keep alive
// once start() has run.
void startPlainSession(tcp::socket socket, std::shared_ptr<ServerState> state) {
    std::make_shared<Session<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)),
                                                 std::move(state))
        ->start();
}

}  // namespace qimo::fakes::detail

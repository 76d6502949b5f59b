// The scripted server's HTTPS connections: the handshake and reading requests.

#include "fakes/fake_http_session.hpp"

namespace qimo::fakes::detail {

using TlsSession = Session<ssl::stream<beast::tcp_stream>>;

// Compiled in fake_http_session_tls_write.cpp.
extern template void TlsSession::send();
extern template void TlsSession::write();
extern template void TlsSession::sendStream();
extern template void TlsSession::writeStream();
extern template void TlsSession::shutdown();

template void TlsSession::start();
template void TlsSession::read();
template void TlsSession::readBody();
template void TlsSession::onRead(beast::error_code);
template void TlsSession::idleUntilClientLeaves();

void startTlsSession(tcp::socket socket, std::shared_ptr<ServerState> state) {
    // The caller must have filled state->tls; the server tests it before it comes here. The
    // session takes over the shared pointer, so the context stays in place while the session runs
    // and its pending handlers keep it alive.
    ssl::context& context = *state->tls;
    std::make_shared<TlsSession>(
        ssl::stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), context),
        std::move(state))
        ->start();
}

}  // namespace qimo::fakes::detail

// The scripted server's HTTPS connections: writing answers and closing.

#include "fakes/fake_http_session.hpp"

namespace qimo::fakes::detail {

using TlsSession = Session<ssl::stream<beast::tcp_stream>>;

// Compiled in fake_http_session_tls_read.cpp.
extern template void TlsSession::start();
extern template void TlsSession::read();
extern template void TlsSession::readBody();
extern template void TlsSession::onRead(beast::error_code);
extern template void TlsSession::idleUntilClientLeaves();

template void TlsSession::send();
template void TlsSession::write();
template void TlsSession::sendStream();
template void TlsSession::writeStream();
template void TlsSession::shutdown();

}  // namespace qimo::fakes::detail

#include "client/tls_context.hpp"

#include <boost/asio/ssl/context.hpp>

#include "client/trust_store.hpp"

namespace qimo {

namespace {

boost::asio::ssl::context* buildContext() {
    namespace ssl = boost::asio::ssl;
    auto* context = new ssl::context(ssl::context::tls_client);
    SSL_CTX* native = context->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(native, SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    // A connection waiting for its answer holds no empty record buffers, and records are read as
    // they come, several at a time, not a header and then its body.
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_read_ahead(native, 1);
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
    useSharedTrustStore(native);
    return context;
}

}  // namespace

boost::asio::ssl::context& sharedTlsContext() {
    // Kept for the process's lifetime: connections of detached work may still use it at exit.
    static boost::asio::ssl::context* const context = buildContext();
    return *context;
}

}  // namespace qimo

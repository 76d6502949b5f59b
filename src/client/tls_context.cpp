#include "client/tls_context.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "client/tls_library.hpp"
#include "client/trust_store.hpp"
#include "client/verified_chains.hpp"

namespace qimo {

namespace {

namespace ssl = boost::asio::ssl;

// A TLS context with everything it needs of its own: the library context it fetches its
// algorithms from (client/tls_library.hpp; OpenSSL 3 takes a lock of the library context for
// every fetch, thousands per handshake, so threads sharing one contend on it) and the chains it
// verified lately.
struct ThreadContext {
    TlsLibrary library;
    std::unique_ptr<ssl::context> context;  // made in library, so freed before it
    VerifiedChains chains;
};

std::unique_ptr<ThreadContext> buildContext() {
    auto built = std::make_unique<ThreadContext>();
    SSL_CTX* native = SSL_CTX_new_ex(built->library.context(), nullptr, TLS_client_method());
    if (native == nullptr) throw std::runtime_error("TLS: no client context could be made");
    built->context = std::make_unique<ssl::context>(native);  // owns it from here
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
    verifyThroughCache(native, built->chains);
    return built;
}

// The contexts, made as threads first ask: one for each of the service's I/O threads (as many as
// cores) and one for the thread that starts it; threads beyond those share them in turn. Kept
// for the process's lifetime: connections of detached work may still use them at exit.
class ContextPool {
  public:
    ContextPool()
        : contexts_(std::clamp(std::thread::hardware_concurrency() + 1, 2u, kMostContexts)) {}

    ssl::context& take() {
        std::lock_guard lock(mutex_);
        auto& slot = contexts_[next_++ % contexts_.size()];
        if (!slot) slot = buildContext();
        return *slot->context;
    }

  private:
    static constexpr unsigned kMostContexts = 65;
    std::mutex mutex_;
    std::vector<std::unique_ptr<ThreadContext>> contexts_;
    std::size_t next_ = 0;
};

ContextPool& pool() {
    static ContextPool* const instance = new ContextPool;
    return *instance;
}

}  // namespace

boost::asio::ssl::context& threadTlsContext() {
    thread_local ssl::context& mine = pool().take();
    return mine;
}

}  // namespace qimo

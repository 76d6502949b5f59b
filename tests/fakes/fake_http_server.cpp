// The scripted HTTP(S) server: one strand per connection on a small pool of I/O threads, so a
// delayed answer on one connection holds a timer, not a thread. Its connections are in
// fake_http_session.hpp.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "fakes/fake_http_state.hpp"
#include "fakes/fakes.hpp"
#include "fakes/io_threads.hpp"
#include "fakes/listener.hpp"

namespace qimo::fakes {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

}  // namespace

// Listens on one address and hands each accepted socket to a plain or a TLS session, while the
// test thread scripts routes and reads back what was asked. Both sides meet in one ServerState
// held by shared pointers, so a session can keep it alive by itself; its mutex guards the routes
// and the request log. The constructor fills in the TLS context and the round trip before it
// starts accepting, because sessions read both without the lock. The destructor stops the I/O
// threads before it touches the acceptor.
struct FakeHttpServer::Impl {
    Options options;
    std::shared_ptr<detail::ServerState> state = std::make_shared<detail::ServerState>();
    // Declared before the acceptor and the timer, which are built on its context and so have to be
    // destroyed before it.
    detail::IoThreads io;
    tcp::acceptor acceptor{io.context()};
    asio::steady_timer retryTimer{io.context()};
    std::uint16_t port = 0;

    explicit Impl(Options o) : options(std::move(o)) {
        if (options.tls) {
            const TestCa& ca = testCa();
            auto& ctx = state->tls.emplace(ssl::context::tls_server);
            ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                            ssl::context::no_sslv3);
            using Certificate = Options::Certificate;
            const auto [certFile, keyFile] =
                options.certificate == Certificate::untrusted
                    ? std::pair{ca.untrustedCertFile, ca.untrustedKeyFile}
                : options.certificate == Certificate::expired
                    ? std::pair{ca.expiredCertFile, ca.expiredKeyFile}
                    : std::pair{ca.certFile, ca.keyFile};
            ctx.use_certificate_chain_file(certFile);
            ctx.use_private_key_file(keyFile, ssl::context::pem);
        }
        state->roundTrip = options.roundTrip;
        port = detail::listenOn(acceptor, options.bindAddress, options.port);
        accept();
    }

    ~Impl() {
        // Comes first because the accept handler captures this and works with the members from the
        // I/O threads.
        io.stop();
        boost::system::error_code ec;
        // The error code overload keeps a failing close from throwing out of the destructor.
        acceptor.close(ec);
    }

    void accept() {
        detail::acceptConnections(acceptor, retryTimer, io.context(), [this](tcp::socket s) {
            // Counted before any handshake, so a TLS connection that fails its handshake is
            // included.
            state->accepted.fetch_add(1);
            if (options.noDelay) {
                boost::system::error_code ignored;
                s.set_option(tcp::no_delay(true), ignored);
            }
            if (state->tls) {
                detail::startTlsSession(std::move(s), state);
            } else {
                detail::startPlainSession(std::move(s), state);
            }
        });
    }
};

FakeHttpServer::FakeHttpServer() : FakeHttpServer(Options{}) {}

FakeHttpServer::FakeHttpServer(Options options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

FakeHttpServer::~FakeHttpServer() = default;

std::uint16_t FakeHttpServer::port() const { return impl_->port; }

std::string FakeHttpServer::hostPort() const {
    const auto& a = impl_->options.bindAddress;
    const bool v6 = a.find(':') != std::string::npos;
    return (v6 ? "[" + a + "]" : a) + ":" + std::to_string(impl_->port);
}

std::string FakeHttpServer::baseUrl() const {
    return (impl_->options.tls ? "https://" : "http://") + hostPort();
}

void FakeHttpServer::on(const std::string& path, ScriptedResponse response) {
    std::lock_guard lock(impl_->state->mutex);
    // A later script for the same path replaces the earlier one, whichever of the two overloads
    // set it.
    impl_->state->routes.insert_or_assign(path, detail::Route(std::move(response)));
}

void FakeHttpServer::on(const std::string& path, Responder responder) {
    std::lock_guard lock(impl_->state->mutex);
    impl_->state->routes.insert_or_assign(path, detail::Route(std::move(responder)));
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(impl_->state->mutex);
    // Copied under the lock, since a session may append to the log at any moment.
    return impl_->state->requests;
}

std::vector<RecordedRequest> FakeHttpServer::requests(std::string_view path) const {
    std::lock_guard lock(impl_->state->mutex);
    std::vector<RecordedRequest> out;
    for (const auto& r : impl_->state->requests) {
        if (r.path == path) out.push_back(r);
    }
    return out;
}

bool FakeHttpServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->state->mutex);
    // The condition is tested before the first wait, so requests already in the log count; false
    // means that fewer than count were there when the time ran out.
    return impl_->state->recorded.wait_for(lock, timeout,
                                           [&] { return impl_->state->requests.size() >= count; });
}

void FakeHttpServer::clearRequests() {
    std::lock_guard lock(impl_->state->mutex);
    impl_->state->requests.clear();
}

// An atomic of its own, so it needs no lock, and clearRequests() leaves it as it is.
std::size_t FakeHttpServer::connectionsAccepted() const { return impl_->state->accepted.load(); }

}  // namespace qimo::fakes

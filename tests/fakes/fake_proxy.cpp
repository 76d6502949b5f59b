// The forward proxy: CONNECT tunnels relayed byte for byte, absolute-form requests forwarded with
// "Connection: close" so that the answer can be relayed raw until the target closes.

#include <array>
#include <atomic>
#include <condition_variable>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <openssl/evp.h>

#include "fakes/connection_tracker.hpp"
#include "fakes/fakes.hpp"
#include "fakes/io_threads.hpp"
#include "fakes/listener.hpp"

namespace qimo::fakes {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Mode = FakeProxy::Mode;

// Accepts proxy connections and runs each as a session, a chain of asynchronous steps: read a
// request, record it, perhaps wait, then answer as the mode says. A request that is passed on goes
// through resolving and connecting, and ends in a two-way tunnel for CONNECT or a one-way relay of
// the answer otherwise. Sessions, acceptor and test share one ProxyState: its mutex guards the
// request log, the mode is atomic so that a test can switch it while connections run, and the
// other settings are fixed before accepting starts. Pending handlers own their session; closeAll()
// cancels them to let it go.
struct ProxyState {
    std::atomic<Mode> mode{Mode::Forward};
    std::optional<std::pair<std::string, std::string>> credentials;
    std::chrono::milliseconds delay{0};
    bool noDelay = false;
    mutable std::mutex mutex;
    mutable std::condition_variable recorded;
    std::vector<RecordedRequest> requests;
    detail::ConnectionTracker tracker;
};

// Gives an empty string for malformed input. That can never match in authorized(), where the
// expected text has at least a colon.
std::string decodeBase64(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return {};
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return {};
    // The decoder counts in whole groups of three: "dTo=" gives n = 3, and the loop below takes
    // one byte off for the one "=", which leaves "u:".
    out.resize(static_cast<std::size_t>(n));
    // EVP_DecodeBlock counts the padding as zero bytes.
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '=' && !out.empty(); --i)
        out.pop_back();
    return out;
}

bool authorized(const ProxyState& state, const http::request<http::string_body>& req) {
    // Without configured credentials the proxy is open, and a header the client sends anyway is
    // not looked at.
    if (!state.credentials) return true;
    const auto it = req.find(http::field::proxy_authorization);
    if (it == req.end()) return false;
    std::string_view value = it->value();
    constexpr std::string_view scheme = "Basic ";
    // The scheme's name may come in either case, while the decoded credentials have to match
    // exactly.
    if (value.size() < scheme.size() || !beast::iequals(value.substr(0, scheme.size()), scheme)) {
        return false;
    }
    value.remove_prefix(scheme.size());
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    return decodeBase64(value) == state.credentials->first + ":" + state.credentials->second;
}

struct HostPort {
    std::string host;
    std::string port;
};

// "host:port", "[v6]:port" or, with defaultPort, a bare host.
std::optional<HostPort> splitHostPort(std::string_view text, std::string_view defaultPort = {}) {
    // "[::1]:443" has its closing bracket at 4, so the host is the 3 characters "::1" and the port
    // is what follows the colon at 5. The brackets are dropped because the resolver takes the bare
    // address.
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        HostPort hp{std::string(text.substr(1, close - 1)), std::string(defaultPort)};
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return std::nullopt;
            hp.port = std::string(text.substr(close + 2));
        }
        // Reached with an empty port by "[::1]" when the caller gave no default, and by "[::1]:"
        // in either case.
        if (hp.port.empty()) return std::nullopt;
        return hp;
    }
    const auto colon = text.rfind(':');
    HostPort hp;
    if (colon == std::string_view::npos) {
        // CONNECT passes no default, so a bare host gets an empty port and is refused below; a
        // forwarded request passes "80".
        hp = {std::string(text), std::string(defaultPort)};
    } else {
        hp = {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
    }
    if (hp.host.empty() || hp.port.empty()) return std::nullopt;
    return hp;
}

// The parts of an absolute-form target "http://authority/path?query".
struct AbsoluteTarget {
    std::string authority;
    std::string origin;  // "/path?query"
};

std::optional<AbsoluteTarget> splitAbsolute(std::string_view target) {
    constexpr std::string_view scheme = "http://";
    if (target.size() < scheme.size() || !beast::iequals(target.substr(0, scheme.size()), scheme)) {
        return std::nullopt;
    }
    target.remove_prefix(scheme.size());
    const auto end = target.find_first_of("/?#");
    AbsoluteTarget t;
    t.authority = std::string(target.substr(0, end));
    // User information belongs neither in a Host header nor in the name to resolve.
    if (const auto at = t.authority.rfind('@'); at != std::string::npos)
        t.authority.erase(0, at + 1);
    t.origin = end == std::string_view::npos ? "/" : std::string(target.substr(end));
    if (t.origin.starts_with('?')) t.origin.insert(0, "/");
    if (const auto hash = t.origin.find('#'); hash != std::string::npos) t.origin.resize(hash);
    if (t.authority.empty()) return std::nullopt;
    return t;
}

RecordedRequest recordProxied(const http::request<http::string_body>& req) {
    RecordedRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    if (req.method() != http::verb::connect) {
        const auto absolute = splitAbsolute(r.target);
        // A target that is not absolute is recorded too, taken as a path, though answer() will
        // refuse it.
        const std::string origin = absolute ? absolute->origin : r.target;
        const auto q = origin.find('?');
        r.path = origin.substr(0, q);
        if (q != std::string::npos) r.query = origin.substr(q + 1);
    }
    for (const auto& field : req) {
        r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    r.body = req.body();
    return r;
}

// The request as the origin server gets it: origin-form, the proxy's own headers dropped.
std::string originRequest(const http::request<http::string_body>& req,
                          const AbsoluteTarget& target) {
    std::string out = std::string(req.method_string()) + " " + target.origin + " HTTP/1.1\r\n";
    bool hostSeen = false;
    bool hadBody = false;
    for (const auto& field : req) {
        const auto name = field.name_string();
        // These fields concern the client's connection to the proxy, and the proxy's credentials
        // must not reach the target. Expect is dropped because readBody() has already dealt with
        // it.
        if (beast::iequals(name, "Proxy-Authorization") ||
            beast::iequals(name, "Proxy-Connection") || beast::iequals(name, "Connection") ||
            beast::iequals(name, "Keep-Alive") || beast::iequals(name, "Expect")) {
            continue;
        }
        // The parser has already undone any chunking; the length is set again below.
        if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding")) {
            // Remembered so that an announced but empty body, as in a POST with a length of 0,
            // still goes out with a Content-Length.
            hadBody = true;
            continue;
        }
        hostSeen = hostSeen || beast::iequals(name, "Host");
        out.append(name).append(": ").append(field.value()).append("\r\n");
    }
    // HTTP/1.1 demands a Host field, which an HTTP/1.0 client may have left out.
    if (!hostSeen) out += "Host: " + target.authority + "\r\n";
    if (hadBody || !req.body().empty())
        out += "Content-Length: " + std::to_string(req.body().size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += req.body();
    return out;
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// One client connection. The target socket, resolver and timer are built on the client socket's
// executor, which must not run two handlers at once, since the members have no lock. Data being
// written is held in members because an asynchronous write needs it to stay in place until its
// handler runs.
class ProxySession : public std::enable_shared_from_this<ProxySession> {
  public:
    ProxySession(tcp::socket client, std::shared_ptr<ProxyState> state, std::uint64_t id)
        : client_(std::move(client)),
          target_(client_.get_executor()),
          resolver_(client_.get_executor()),
          timer_(client_.get_executor()),
          state_(std::move(state)),
          id_(id) {}

    // closeAll() reports the close as well; this covers a session that is dropped without it, such
    // as when the I/O context goes away with handlers still waiting. The tracker can therefore be
    // told twice about one id.
    ~ProxySession() { state_->tracker.closed(id_); }

    void start() {
        // Moves the first step onto the executor the later handlers use. shared_from_this() needs
        // an owner, so this cannot be done in the constructor.
        asio::dispatch(client_.get_executor(),
                       [self = shared_from_this()] { self->readRequest(); });
    }

  private:
    void readRequest() {
        // A parser serves a single message, so each request gets a new one. buffer_ is kept, as it
        // may already hold the start of the next request.
        parser_.emplace();
        // Going over this limit or the next makes the read fail, which closes the connection
        // without an answer.
        parser_->header_limit(1024 * 1024);
        parser_->body_limit(64 * 1024 * 1024);
        http::async_read_header(client_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    // A client that leaves between two requests on a kept
                                    // connection ends up here too, so this is also the ordinary
                                    // end of a session.
                                    if (ec) return self->closeAll();
                                    self->readBody();
                                });
    }

    void readBody() {
        auto done = [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->closeAll();
            self->onRequest();
        };
        // The body is collected here before the target is reached, so the proxy says go on
        // (unless it is to stay silent).
        if (beast::iequals(parser_->get()[http::field::expect], "100-continue") &&
            state_->mode.load() != Mode::Hang) {
            asio::async_write(client_, asio::buffer(kContinue),
                              [self = shared_from_this(), done](beast::error_code ec, std::size_t) {
                                  if (ec) return self->closeAll();
                                  http::async_read(self->client_, self->buffer_, *self->parser_,
                                                   done);
                              });
            return;
        }
        http::async_read(client_, buffer_, *parser_, done);
    }

    void onRequest() {
        request_ = parser_->release();
        {
            // Recorded before the mode is looked at, so requests that are then refused, left
            // hanging or answered with garbage also show up in requests(). The lock is released
            // before the notify, so a woken waiter can take it at once.
            std::lock_guard lock(state_->mutex);
            state_->requests.push_back(recordProxied(request_));
        }
        state_->recorded.notify_all();

        // Read once and carried through the delay: a setMode() call during the wait changes the
        // next request, not this one.
        const Mode mode = state_->mode.load();
        if (mode == Mode::Hang) return hang();
        if (state_->delay.count() > 0) {
            timer_.expires_after(state_->delay);
            timer_.async_wait([self = shared_from_this(), mode](beast::error_code ec) {
                if (ec) return self->closeAll();
                self->answer(mode);
            });
        } else {
            answer(mode);
        }
    }

    void answer(Mode mode) {
        // Comes before the credentials and the target are checked, so this mode needs neither to
        // be valid.
        if (mode == Mode::Garbage) return garbage();
        const bool keepAlive = request_.keep_alive();
        // Refuse407 turns down correct credentials as well. The connection stays open if the
        // client asked for that, so it can try again with credentials on the same one.
        if (mode == Mode::Refuse407 || !authorized(*state_, request_)) {
            return reply("407 Proxy Authentication Required",
                         "Proxy-Authenticate: Basic realm=\"fake\"\r\n", keepAlive);
        }
        if (request_.method() == http::verb::connect) {
            const auto hp = splitHostPort(request_.target());
            if (!hp) return reply("400 Bad Request", "", false);
            return connectTarget(*hp, [self = shared_from_this()] { self->openTunnel(); });
        }
        // Without CONNECT only an absolute target says where to go; "/path" alone gets a 400.
        const auto absolute = splitAbsolute(request_.target());
        if (!absolute) return reply("400 Bad Request", "", false);
        const auto hp = splitHostPort(absolute->authority, "80");
        if (!hp) return reply("400 Bad Request", "", false);
        // Built before connecting and kept in a member, since forward() sends it only after the
        // resolver and the connect have finished.
        outgoing_ = originRequest(request_, *absolute);
        connectTarget(*hp, [self = shared_from_this()] { self->forward(); });
    }

    // Something that is not an HTTP answer (another protocol's greeting, then binary), and close.
    void garbage() {
        // The length is given because the text has a zero byte inside, where a C string would end:
        // 12 + 2 + 6 + 9 + 4 = 33.
        answer_.assign("SSH-2.0-fake\r\n\xff\x00\x7f\x16\x03\x01 not http\r\n\r\n", 33);
        asio::async_write(
            client_, asio::buffer(answer_),
            [self = shared_from_this()](beast::error_code, std::size_t) { self->closeAll(); });
    }

    // Reads and drops whatever the client sends, answering nothing, until it goes away.
    void hang() {
        // Reading goes on, rather than just waiting, because that is how the client's close is
        // noticed. up_ is free for this, as no tunnel is running.
        client_.async_read_some(asio::buffer(up_),
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    if (ec) return self->closeAll();
                                    self->hang();
                                });
    }

    // The zero Content-Length tells the client where the answer ends, which a kept connection
    // needs before its next request.
    void reply(std::string statusLine, std::string headers, bool keepAlive) {
        answer_ = "HTTP/1.1 " + statusLine + "\r\n" + headers + "Content-Length: 0\r\n";
        if (!keepAlive) answer_ += "Connection: close\r\n";
        answer_ += "\r\n";
        asio::async_write(
            client_, asio::buffer(answer_),
            [self = shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
                if (ec || !keepAlive) return self->closeAll();
                self->readRequest();
            });
    }

    template <class Then>
    void connectTarget(const HostPort& hp, Then then) {
        resolver_.async_resolve(
            hp.host, hp.port,
            [self = shared_from_this(), then = std::move(then)](
                beast::error_code ec, tcp::resolver::results_type results) mutable {
                if (ec) return self->reply("502 Bad Gateway", "", false);
                // Tries the resolved addresses in turn, so the 502 below means that none of them
                // could be reached.
                asio::async_connect(
                    self->target_, results,
                    [self, then = std::move(then)](beast::error_code e, const tcp::endpoint&) {
                        if (e) return self->reply("502 Bad Gateway", "", false);
                        detail::closeOnExec(self->target_.native_handle());
                        if (self->state_->noDelay) {
                            beast::error_code ignored;
                            self->target_.set_option(tcp::no_delay(true), ignored);
                        }
                        // Runs only with target_ connected; on the failure paths above the client
                        // gets its answer here and then is never called.
                        then();
                    });
            });
    }

    void openTunnel() {
        // A successful CONNECT answer has no body and no length: the tunnel begins right after the
        // blank line.
        answer_ = "HTTP/1.1 200 Connection established\r\n\r\n";
        asio::async_write(client_, asio::buffer(answer_),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->closeAll();
                              // Bytes the client sent right behind the CONNECT head belong to the
                              // tunnel.
                              asio::async_write(
                                  self->target_, self->buffer_.data(),
                                  [self](beast::error_code e, std::size_t n) {
                                      if (e) return self->closeAll();
                                      self->buffer_.consume(n);
                                      // Both directions run at the same time, so each has a chunk
                                      // of its own.
                                      self->pump(self->client_, self->target_, self->up_);
                                      self->pump(self->target_, self->client_, self->down_);
                                  });
                          });
    }

    void forward() {
        // The request went into outgoing_ with its whole body, so only the way back is relayed.
        // The client connection ends with this answer, because the pump closes both sides when the
        // target closes.
        asio::async_write(target_, asio::buffer(outgoing_),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->closeAll();
                              self->pump(self->target_, self->client_, self->down_);
                          });
    }

    // Copies from one socket to the other until either fails or ends; then both are closed.
    void pump(tcp::socket& from, tcp::socket& to, std::array<char, 16384>& chunk) {
        // The references name members of this session, which the captured self keeps alive.
        from.async_read_some(asio::buffer(chunk), [self = shared_from_this(), &from, &to, &chunk](
                                                      beast::error_code ec, std::size_t n) {
            // An end of stream arrives as an error too, so when one side stops sending, the whole
            // tunnel ends.
            if (ec) return self->closeAll();
            // The next read waits for this write: the chunk is not overwritten while it is being
            // sent, and a slow receiver holds back the sender.
            asio::async_write(to, asio::buffer(chunk.data(), n),
                              [self, &from, &to, &chunk](beast::error_code e, std::size_t) {
                                  if (e) return self->closeAll();
                                  self->pump(from, to, chunk);
                              });
        });
    }

    void closeAll() {
        // With two pumps running, closing the sockets for one makes the other fail and come here
        // as well.
        if (closed_) return;
        closed_ = true;
        // Told before the sockets close, so a test that sees its connection end finds the tracker
        // already up to date.
        state_->tracker.closed(id_);
        beast::error_code ec;
        client_.close(ec);
        // Closing cancels what is pending on the socket; the handlers then run with an error and
        // release their hold on the session.
        target_.close(ec);
        timer_.cancel();
        resolver_.cancel();
    }

    tcp::socket client_;
    tcp::socket target_;
    tcp::resolver resolver_;
    asio::steady_timer timer_;
    std::shared_ptr<ProxyState> state_;
    std::uint64_t id_;
    bool closed_ = false;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::request<http::string_body> request_;
    std::string answer_;
    std::string outgoing_;
    std::array<char, 16384> up_{};
    std::array<char, 16384> down_{};
};

}  // namespace

struct FakeProxy::Impl {
    Options options;
    std::shared_ptr<ProxyState> state = std::make_shared<ProxyState>();
    // Has to come before the acceptor and the timer, which use its context until they are
    // destroyed.
    detail::IoThreads io;
    tcp::acceptor acceptor{io.context()};
    asio::steady_timer retryTimer{io.context()};
    std::uint16_t port = 0;

    explicit Impl(Options o) : options(std::move(o)) {
        // The settings go in before accept(), because sessions read the credentials and the delay
        // without a lock.
        state->mode = options.mode;
        state->credentials = options.credentials;
        state->delay = options.delay;
        state->noDelay = options.noDelay;
        port = detail::listenOn(acceptor, options.bindAddress, options.port);
        accept();
    }

    ~Impl() {
        io.stop();
        beast::error_code ec;
        acceptor.close(ec);
    }

    void accept() {
        detail::acceptConnections(acceptor, retryTimer, io.context(), [this](tcp::socket s) {
            // Registered before the mode is checked, so a connection that is closed at once is
            // tracked too.
            const std::uint64_t id = state->tracker.opened(s.native_handle());
            if (state->noDelay) {
                beast::error_code ignored;
                s.set_option(tcp::no_delay(true), ignored);
            }
            // Closed without reading anything, so such a connection leaves no entry in requests().
            if (state->mode.load() == Mode::Close) {
                state->tracker.closed(id);
                beast::error_code ignored;
                s.close(ignored);
            } else {
                std::make_shared<ProxySession>(std::move(s), state, id)->start();
            }
        });
    }
};

FakeProxy::FakeProxy() : FakeProxy(Options{}) {}

FakeProxy::FakeProxy(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

FakeProxy::~FakeProxy() = default;

std::uint16_t FakeProxy::port() const { return impl_->port; }

std::string FakeProxy::hostPort() const {
    const auto& a = impl_->options.bindAddress;
    const bool v6 = a.find(':') != std::string::npos;
    return (v6 ? "[" + a + "]" : a) + ":" + std::to_string(impl_->port);
}

std::string FakeProxy::url() const { return "http://" + hostPort(); }

// Close works only on connections accepted from now on: an open session treats it like Forward. A
// session that is already hanging stays so, as hang() does not look at the mode again.
void FakeProxy::setMode(Mode mode) { impl_->state->mode.store(mode); }

std::vector<RecordedRequest> FakeProxy::requests() const {
    std::lock_guard lock(impl_->state->mutex);
    return impl_->state->requests;
}

bool FakeProxy::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->state->mutex);
    // Requests already logged count towards the total, so a test may call this after sending;
    // clearRequests() starts the count again.
    return impl_->state->recorded.wait_for(lock, timeout,
                                           [&] { return impl_->state->requests.size() >= count; });
}

void FakeProxy::clearRequests() {
    std::lock_guard lock(impl_->state->mutex);
    impl_->state->requests.clear();
}

// These three come from the tracker, not from the request log, so clearRequests() does not change
// them.
std::size_t FakeProxy::connectionsTotal() const { return impl_->state->tracker.total(); }
std::size_t FakeProxy::connectionsCurrent() const { return impl_->state->tracker.current(); }
std::size_t FakeProxy::connectionsPeak() const { return impl_->state->tracker.peak(); }

}  // namespace qimo::fakes

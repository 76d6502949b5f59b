#include "upstream/exchange.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "upstream/curl_multi_driver.hpp"
#include "upstream/exchange_errors.hpp"
#include "upstream/proxy_address.hpp"
#include "upstream/request_headers.hpp"
#include "upstream/target_url.hpp"
#include "upstream/trust_store.hpp"

// GCC 12 with optimisation reports Asio's coroutine frame allocation (a class-specific operator
// new and delete pair) as mismatched; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qimo {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kMaxRedirects = 10;

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Everything one hop (one request on one fresh connection) learns while libcurl runs it. The
// callbacks write here; they all run on the thread that runs the io_context.
struct Hop {
    Hop() = default;
    Hop(const Hop&) = delete;
    Hop& operator=(const Hop&) = delete;
    ~Hop() { forgetSockets(); }

    // The sockets of an earlier hop must not call into this one.
    void forgetSockets() {
        for (auto& socket : sockets) socket->onEvent = nullptr;
        sockets.clear();
    }

    CurlMultiDriver* driver = nullptr;
    Clock::time_point start;
    std::optional<Clock::time_point> connectedAt;
    std::string connectedAddress;
    std::vector<std::shared_ptr<OpenedSocket>> sockets;
    int socketErrno = 0;  // why the last socket could not be made; 0 when it was
    std::string socketFailedAddress;
    std::function<void()> onConnected;  // the deadline moves to connected moment + timeout
    int statusCode = 0;  // of the last status line seen (a CONNECT answer counts too)
    std::string status;  // the status line after the protocol: "404 Not Found"
    std::string body;
    CallerCookies* callerCookies = nullptr;
    // The size limit, counted on the decoded body and on all header bytes of the hop.
    std::uint64_t limit = 0;
    std::uint64_t headerBytes = 0;
    enum class Overflow { None, Body, Headers } overflow = Overflow::None;
};

void noteConnection(Hop& hop);

std::string addressOf(const sockaddr* address) {
    char ip[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
        return socketAddressText(ip, ntohs(in->sin_port));
    }
    if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
        return socketAddressText(ip, ntohs(in6->sin6_port));
    }
    return "unknown address";
}

// We make the sockets so that we know which address each connect went to (libcurl forgets it
// after a failed connect) and can see the moment each one is connected.
curl_socket_t openSocket(void* context, curlsocktype, curl_sockaddr* address) {
    auto* hop = static_cast<Hop*>(context);
    auto socket = hop->driver->openSocket(*address, addressOf(&address->addr));
    if (!socket) {
        // libcurl keeps no errno for this; the error text needs it.
        hop->socketErrno = errno;
        hop->socketFailedAddress = addressOf(&address->addr);
        return CURL_SOCKET_BAD;
    }
    hop->socketErrno = 0;
    // Every readiness event of the socket may be the moment it got connected.
    socket->onEvent = [hop] { noteConnection(*hop); };
    hop->sockets.push_back(socket);
    return socket->fd;
}

int closeSocket(void* context, curl_socket_t fd) {
    // The driver marks the socket closed before the number can be reused.
    return static_cast<Hop*>(context)->driver->closeSocket(fd);
}

// The connected moment is the first time getpeername() succeeds on a socket of the hop.
void noteConnection(Hop& hop) {
    if (hop.connectedAt) return;
    for (const auto& socket : hop.sockets) {
        if (!socket->open) continue;
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(socket->fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
            hop.connectedAt = Clock::now();
            hop.connectedAddress = socket->address;
            if (hop.onConnected) hop.onConnected();
            return;
        }
    }
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           curl_strnequal(text.data(), prefix.data(), prefix.size()) != 0;
}

// A short count stops the transfer at once (libcurl then closes the connection).
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* context) {
    auto* hop = static_cast<Hop*>(context);
    hop->headerBytes += size * count;
    if (hop->headerBytes > hop->limit) {
        hop->overflow = Hop::Overflow::Headers;
        return 0;
    }
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // "HTTP/1.1 404 Not Found": the status is everything after the protocol.
        auto space = line.find(' ');
        std::string_view status = space == std::string_view::npos ? "" : line.substr(space + 1);
        while (status.starts_with(' ')) status.remove_prefix(1);
        hop->status = std::string(status);
        hop->statusCode = 0;
        for (std::size_t i = 0; i < 3 && i < status.size() && status[i] >= '0' && status[i] <= '9';
             ++i) {
            hop->statusCode = hop->statusCode * 10 + (status[i] - '0');
        }
    } else if (startsWithNoCase(line, "set-cookie:")) {
        hop->callerCookies->forget(setCookieName(line.substr(11)));
    }
    return size * count;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* context) {
    auto* hop = static_cast<Hop*>(context);
    // libcurl hands over decoded bytes, so a small gzip body that inflates past the limit
    // stops here too.
    if (size * count > hop->limit - hop->body.size()) {
        hop->overflow = Hop::Overflow::Body;
        return 0;
    }
    hop->body.append(data, size * count);
    return size * count;
}

CURLcode onSslContext(CURL*, void* sslContext, void*) {
    useSharedTrustStore(static_cast<SSL_CTX*>(sslContext));
    return CURLE_OK;
}

bool isFollowedRedirect(int code) {
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

std::string infoText(CURL* easy, CURLINFO info) {
    char* value = nullptr;
    if (curl_easy_getinfo(easy, info, &value) != CURLE_OK || value == nullptr) return {};
    return value;
}

long infoLong(CURL* easy, CURLINFO info) {
    long value = 0;
    curl_easy_getinfo(easy, info, &value);
    return value;
}

bool appendAll(std::unique_ptr<curl_slist, ListDeleter>& list,
               const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
        curl_slist* appended = curl_slist_append(list.get(), line.c_str());
        if (appended == nullptr) return false;
        static_cast<void>(list.release());
        list.reset(appended);
    }
    return true;
}

// What is the same on every hop. Setting CURLOPT_PROXY (empty for none) and CURLOPT_NOPROXY
// keeps libcurl from reading http_proxy, HTTPS_PROXY, ALL_PROXY and NO_PROXY.
void setCommonOptions(CURL* easy, const std::optional<ProxyAddress>& proxy, curl_slist* headers,
                      Hop* hop, char* errorBuffer, milliseconds timeout) {
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);  // don't wait for a pending name lookup
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);  // hops are ours, see runExchange
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");  // an empty cookie store of its own
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    // Only a backstop: the connect limit and the deadline are enforced by HopRun.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<milliseconds::rep>(2 * timeout.count(), 1)));

    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, onSslContext);

    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    if (proxy) {
        curl_easy_setopt(easy, CURLOPT_PROXY, proxy->urlWithoutCredentials().c_str());
        curl_easy_setopt(easy, CURLOPT_PROXYTYPE,
                         static_cast<long>(proxy->scheme == "https" ? CURLPROXY_HTTPS
                                                                    : CURLPROXY_HTTP));
        if (proxy->hasCredentials) {
            curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxy->user.c_str());
            curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, proxy->password.c_str());
            curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
        }
    } else {
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
    }

    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, hop);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, closeSocket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, hop);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, hop);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, hop);
}

struct HopEnd {
    std::optional<CURLcode> code;  // libcurl's result; empty when we ended the hop
    bool timedOut = false;
    bool cancelled = false;

    static HopEnd finished(CURLcode code) { return HopEnd{code, false, false}; }
    static HopEnd timeout() { return HopEnd{std::nullopt, true, false}; }
    static HopEnd cancel() { return HopEnd{std::nullopt, false, true}; }
};

// One hop in flight: the transfer on the io_context's multi handle, and our own time limit on
// it. Until a socket is connected the limit is the hop's start + timeout (name resolution
// included); from then on the connected moment + timeout, for TLS, the tunnel, the request and
// the whole response. Whichever of the transfer's end, the limit or a cancellation comes first
// completes the hop; the others then find it finished.
class HopRun : public std::enable_shared_from_this<HopRun> {
public:
    using Completion = std::move_only_function<void(HopEnd)>;

    HopRun(CurlMultiDriver& driver, CURL* easy, Hop& hop, milliseconds timeout,
           asio::cancellation_slot slot, Completion complete)
        : driver_(driver), easy_(easy), hop_(hop), timeout_(timeout), deadline_(driver.context()),
          slot_(slot), complete_(std::move(complete)) {}

    void start() {
        hop_.start = Clock::now();
        std::weak_ptr<HopRun> weak = weak_from_this();
        hop_.onConnected = [weak] {
            if (auto self = weak.lock()) self->armDeadline();
        };
        if (slot_.is_connected()) {
            slot_.assign([weak](asio::cancellation_type) {
                if (auto self = weak.lock()) self->stop(HopEnd::cancel());
            });
        }
        armDeadline();
        auto self = shared_from_this();
        if (!driver_.add(easy_, [self](CURLcode code) { self->finish(HopEnd::finished(code)); })) {
            finish(HopEnd::finished(CURLE_OUT_OF_MEMORY));
        }
    }

private:
    Clock::time_point limit() const {
        return (hop_.connectedAt ? *hop_.connectedAt : hop_.start) + timeout_;
    }

    void armDeadline() {
        if (finished_) return;
        deadline_.expires_at(limit());
        deadline_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
            if (!error) self->onDeadline();
        });
    }

    void onDeadline() {
        if (finished_) return;
        // The connection may have come up without an event of its own yet.
        noteConnection(hop_);
        if (Clock::now() < limit()) {
            armDeadline();
            return;
        }
        stop(HopEnd::timeout());
    }

    void stop(HopEnd end) {
        if (finished_) return;
        driver_.remove(easy_);
        finish(end);
    }

    void finish(HopEnd end) {
        if (finished_) return;
        finished_ = true;
        deadline_.cancel();
        hop_.onConnected = nullptr;
        if (slot_.is_connected()) slot_.clear();
        // Posted: the waiting coroutine resumes on its own turn, never inside a callback.
        asio::post(driver_.context(), [complete = std::move(complete_), end]() mutable {
            complete(end);
        });
    }

    CurlMultiDriver& driver_;
    CURL* easy_;
    Hop& hop_;
    milliseconds timeout_;
    asio::steady_timer deadline_;
    asio::cancellation_slot slot_;
    Completion complete_;
    bool finished_ = false;
};

asio::awaitable<HopEnd> driveHop(CurlMultiDriver& driver, CURL* easy, Hop& hop,
                                 milliseconds timeout) {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(HopEnd)>(
        [&driver, easy, &hop, timeout](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto run = std::make_shared<HopRun>(
                driver, easy, hop, timeout, slot,
                [handler = std::move(handler)](HopEnd end) mutable { std::move(handler)(end); });
            run->start();
        },
        asio::use_awaitable);
}

// Takes the hop's transfer off the multi handle if the coroutine ends (or is destroyed) while
// it is still in; declared after the easy handle so that it runs first.
struct TransferGuard {
    CurlMultiDriver& driver;
    CURL* easy;
    ~TransferGuard() { driver.remove(easy); }
};

// The error list of a hop that ended without a response.
ErrorList hopFailure(CURL* easy, const Hop& hop, const HopEnd& end, const TargetUrl& target,
                     const std::optional<ProxyAddress>& proxy, std::string_view errorBuffer,
                     milliseconds timeout) {
    const bool viaProxy = proxy.has_value();
    // With a proxy every TCP connection of the exchange goes to the proxy.
    auto lastDialled = [&] {
        if (!hop.sockets.empty()) return hop.sockets.back()->address;
        return viaProxy ? proxy->hostPort() : fmt::format("{}:{}", target.host, target.port);
    };
    auto lookupHost = [&] { return viaProxy ? proxy->host : target.host; };
    auto secretFree = [&](std::string text) {
        if (proxy && proxy->hasCredentials) {
            text = withoutSecret(std::move(text), proxy->password);
            text = withoutSecret(std::move(text), proxy->user);
        }
        return text;
    };
    // Once the target's status line arrived, the failure is in reading the response.
    const bool inResponse = infoLong(easy, CURLINFO_RESPONSE_CODE) != 0;
    auto afterConnect = [&](std::string cause) {
        return ErrorList{requestError(
            target.shown, inResponse ? "reading response body: " + cause : cause)};
    };

    if (hop.overflow != Hop::Overflow::None) {
        return ErrorList{requestError(
            target.shown, fmt::format("response {} larger than {} bytes",
                                      hop.overflow == Hop::Overflow::Body ? "body" : "headers",
                                      hop.limit))};
    }

    const bool connected = hop.connectedAt.has_value();
    if (end.timedOut || end.code == CURLE_OPERATION_TIMEDOUT) {
        if (!connected) {
            std::string text = hop.sockets.empty()
                                   ? lookupErrorText(viaProxy, lookupHost(), "i/o timeout")
                                   : dialErrorText(viaProxy, lastDialled(), "i/o timeout");
            return connectFailure(target.shown, std::move(text));
        }
        return afterConnect(deadlineText(viaProxy, hop.connectedAddress, timeout));
    }

    const CURLcode code = *end.code;
    if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY) {
        return connectFailure(target.shown, lookupErrorText(viaProxy, lookupHost(), "no such host"));
    }

    long connectCode = infoLong(easy, CURLINFO_HTTP_CONNECTCODE);
    if (viaProxy && connectCode != 0 && connectCode / 100 != 2) {
        // The reason phrase is only in the status line our header callback saw.
        std::string status = hop.statusCode == connectCode
                                 ? hop.status
                                 : fmt::format("{} {}", connectCode,
                                               connectCode == 407 ? "Proxy Authentication Required"
                                                                  : "");
        return ErrorList{requestError(target.shown,
                                      secretFree(tunnelRefusedText(proxy->hostPort(), status)))};
    }

    if (code == CURLE_COULDNT_CONNECT && !connected && hop.socketErrno != 0) {
        return connectFailure(target.shown, dialErrorText(viaProxy, hop.socketFailedAddress,
                                                          socketCauseText(hop.socketErrno)));
    }
    if (code == CURLE_COULDNT_CONNECT && !connected) {
        int osErrno = static_cast<int>(infoLong(easy, CURLINFO_OS_ERRNO));
        return connectFailure(target.shown,
                              dialErrorText(viaProxy, lastDialled(), connectCauseText(osErrno)));
    }

    std::string cause = errorBuffer.empty() ? curl_easy_strerror(code) : std::string(errorBuffer);
    return afterConnect(secretFree(std::move(cause)));
}

}  // namespace

void initExchange() {
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        sharedTrustStore();
    });
}

asio::awaitable<UpstreamResult> runExchange(UpstreamRequest request) {
    initExchange();
    UpstreamResult result;
    CurlMultiDriver& driver = CurlMultiDriver::of(co_await asio::this_coro::executor);

    // Everything that can be refused is refused before anything is sent.
    std::optional<ProxyAddress> proxy;
    if (!request.proxy.empty()) {
        auto parsed = parseProxyAddress(request.proxy);
        if (!parsed) {
            result.errors.push_back(std::move(parsed.error()));
            co_return result;
        }
        proxy = std::move(*parsed);
    }
    auto first = parseTargetUrl(request.url, true);
    if (!first) {
        result.errors.push_back(std::move(first.error()));
        co_return result;
    }
    auto headers = buildRequestHeaders(request.headers);
    if (!headers) {
        result.errors.push_back(std::move(headers.error()));
        co_return result;
    }

    std::unique_ptr<curl_slist, ListDeleter> headerList;
    std::unique_ptr<curl_slist, ListDeleter> pinned;
    if (!appendAll(headerList, headers->lines) || !appendAll(pinned, request.pinnedAddresses)) {
        result.errors.push_back(Error{"out of memory", nullptr});
        co_return result;
    }
    CallerCookies callerCookies = CallerCookies::parse(headers->cookie);

    // Declared before the handle: its clean-up still calls back into it.
    Hop hop;
    hop.driver = &driver;
    hop.callerCookies = &callerCookies;
    hop.limit = request.maxResponseBytes;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) {
        result.errors.push_back(Error{"out of memory", nullptr});
        co_return result;
    }
    TransferGuard guard{driver, easy.get()};
    setCommonOptions(easy.get(), proxy, headerList.get(), &hop, errorBuffer, request.timeout);
    // Pinned names never reach the resolver, for the target and the proxy alike.
    curl_easy_setopt(easy.get(), CURLOPT_RESOLVE, pinned.get());

    // Redirects are followed here rather than by libcurl: each hop gets a fresh connection with
    // its own limits, and the caller's Cookie goes in the same line as the store's cookies, to
    // the first origin only.
    TargetUrl target = std::move(*first);
    const TargetUrl origin = target;
    for (int redirects = 0;; ++redirects) {
        hop.connectedAt.reset();
        hop.connectedAddress.clear();
        hop.forgetSockets();
        hop.socketErrno = 0;
        hop.socketFailedAddress.clear();
        hop.statusCode = 0;
        hop.status.clear();
        hop.body.clear();
        hop.headerBytes = 0;
        hop.overflow = Hop::Overflow::None;
        errorBuffer[0] = '\0';

        std::string cookieLine =
            target.sameOrigin(origin) ? callerCookies.line() : std::string();
        curl_easy_setopt(easy.get(), CURLOPT_URL, target.url.c_str());
        curl_easy_setopt(easy.get(), CURLOPT_COOKIE,
                         cookieLine.empty() ? nullptr : cookieLine.c_str());
        curl_easy_setopt(easy.get(), CURLOPT_HTTPPROXYTUNNEL, target.isHttps() && proxy ? 1L : 0L);

        HopEnd end = co_await driveHop(driver, easy.get(), hop, request.timeout);
        // Cancelled work ends as every cancelled operation of a coroutine does: by throwing, so
        // no caller goes on to record or log anything for it.
        if (end.cancelled) throw boost::system::system_error(asio::error::operation_aborted, "exchange cancelled");
        if (end.timedOut || end.code != CURLE_OK) {
            result.errors = hopFailure(easy.get(), hop, end, target, proxy, errorBuffer,
                                       request.timeout);
            co_return result;
        }

        long code = infoLong(easy.get(), CURLINFO_RESPONSE_CODE);
        std::string location = infoText(easy.get(), CURLINFO_REDIRECT_URL);
        if (isFollowedRedirect(static_cast<int>(code)) && !location.empty()) {
            if (redirects == kMaxRedirects) {
                result.errors.push_back(requestError(
                    target.shown, fmt::format("stopped after {} redirects", kMaxRedirects)));
                co_return result;
            }
            auto next = parseTargetUrl(location, false);
            if (!next) {
                result.errors.push_back(
                    requestError(target.shown, "redirect: " + next.error().text()));
                co_return result;
            }
            target = std::move(*next);
            continue;
        }

        result.statusCode = static_cast<int>(code);
        result.status = hop.statusCode == code ? hop.status : std::to_string(code);
        result.body = std::move(hop.body);
        co_return result;
    }
}

// A private io_context on the calling thread, for callers that are not coroutines yet.
UpstreamResult runExchangeSync(const UpstreamRequest& request) {
    asio::io_context io(1);
    std::optional<UpstreamResult> result;
    std::exception_ptr failure;
    asio::co_spawn(io, runExchange(request), [&](std::exception_ptr error, UpstreamResult value) {
        failure = error;
        if (!error) result.emplace(std::move(value));
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

}  // namespace qimo

#include "upstream/exchange.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "upstream/exchange_errors.hpp"
#include "upstream/proxy_address.hpp"
#include "upstream/request_headers.hpp"
#include "upstream/target_url.hpp"
#include "upstream/trust_store.hpp"

namespace qimo {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kMaxRedirects = 10;

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct OpenedSocket {
    curl_socket_t fd;
    std::string address;  // "ip:port" that was dialled
    bool open = true;
};

// Everything one hop (one request on one fresh connection) learns while libcurl runs it. The
// callbacks write here; they all run on the thread that drives the hop.
struct Hop {
    Clock::time_point start;
    std::optional<Clock::time_point> connectedAt;
    std::string connectedAddress;
    std::vector<OpenedSocket> sockets;
    int statusCode = 0;  // of the last status line seen (a CONNECT answer counts too)
    std::string status;  // the status line after the protocol: "404 Not Found"
    std::string body;
    CallerCookies* callerCookies = nullptr;
};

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
    int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    hop->sockets.push_back(OpenedSocket{fd, addressOf(&address->addr), true});
    return fd;
}

int closeSocket(void* context, curl_socket_t fd) {
    auto* hop = static_cast<Hop*>(context);
    // Marked before closing: the number may be reused by another thread at once.
    for (auto& socket : hop->sockets) {
        if (socket.fd == fd && socket.open) socket.open = false;
    }
    return ::close(fd);
}

// The connected moment is the first time getpeername() succeeds on a socket of the hop.
void noteConnection(Hop& hop) {
    if (hop.connectedAt) return;
    for (const auto& socket : hop.sockets) {
        if (!socket.open) continue;
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(socket.fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
            hop.connectedAt = Clock::now();
            hop.connectedAddress = socket.address;
            return;
        }
    }
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           curl_strnequal(text.data(), prefix.data(), prefix.size()) != 0;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* context) {
    auto* hop = static_cast<Hop*>(context);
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
    static_cast<Hop*>(context)->body.append(data, size * count);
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
    // Only a backstop: the connect limit and the deadline are enforced by driveHop.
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
    std::optional<CURLcode> code;  // libcurl's result; empty when our time limit ended the hop
    bool timedOut = false;
};

// Runs the transfer on a private multi handle so that we can stop it at our own limits: until
// a socket is connected, the hop's start + timeout (name resolution included); from then on,
// the connected moment + timeout, for TLS, the tunnel, the request and the whole response.
HopEnd driveHop(CURLM* multi, CURL* easy, Hop& hop, milliseconds timeout) {
    HopEnd end;
    hop.start = Clock::now();
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        end.code = CURLE_OUT_OF_MEMORY;
        return end;
    }
    for (;;) {
        noteConnection(hop);
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi, &running);
        noteConnection(hop);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg == CURLMSG_DONE) end.code = message->data.result;
        }
        if (end.code) break;
        if (mc != CURLM_OK) {
            end.code = CURLE_OUT_OF_MEMORY;
            break;
        }
        auto limit = (hop.connectedAt ? *hop.connectedAt : hop.start) + timeout;
        auto now = Clock::now();
        if (now >= limit) {
            end.timedOut = true;
            break;
        }
        auto wait = std::chrono::ceil<milliseconds>(limit - now);
        wait = std::clamp(wait, milliseconds(1), milliseconds(1000));
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
    curl_multi_remove_handle(multi, easy);
    return end;
}

// The error list of a hop that ended without a response.
ErrorList hopFailure(CURL* easy, const Hop& hop, const HopEnd& end, const TargetUrl& target,
                     const std::optional<ProxyAddress>& proxy, std::string_view errorBuffer,
                     milliseconds timeout) {
    const bool viaProxy = proxy.has_value();
    // With a proxy every TCP connection of the exchange goes to the proxy.
    auto lastDialled = [&] {
        if (!hop.sockets.empty()) return hop.sockets.back().address;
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

UpstreamResult runExchangeSync(const UpstreamRequest& request) {
    initExchange();
    UpstreamResult result;

    // Everything that can be refused is refused before anything is sent.
    std::optional<ProxyAddress> proxy;
    if (!request.proxy.empty()) {
        auto parsed = parseProxyAddress(request.proxy);
        if (!parsed) {
            result.errors.push_back(std::move(parsed.error()));
            return result;
        }
        proxy = std::move(*parsed);
    }
    auto first = parseTargetUrl(request.url, true);
    if (!first) {
        result.errors.push_back(std::move(first.error()));
        return result;
    }
    auto headers = buildRequestHeaders(request.headers);
    if (!headers) {
        result.errors.push_back(std::move(headers.error()));
        return result;
    }

    std::unique_ptr<curl_slist, ListDeleter> headerList;
    for (const auto& line : headers->lines) {
        curl_slist* appended = curl_slist_append(headerList.get(), line.c_str());
        if (appended == nullptr) {
            result.errors.push_back(Error{"out of memory", nullptr});
            return result;
        }
        headerList.release();
        headerList.reset(appended);
    }
    CallerCookies callerCookies = CallerCookies::parse(headers->cookie);

    // Declared before the handles: their clean-up still calls back into it.
    Hop hop;
    hop.callerCookies = &callerCookies;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!multi || !easy) {
        result.errors.push_back(Error{"out of memory", nullptr});
        return result;
    }
    setCommonOptions(easy.get(), proxy, headerList.get(), &hop, errorBuffer, request.timeout);

    // Redirects are followed here rather than by libcurl: each hop gets a fresh connection with
    // its own limits, and the caller's Cookie goes in the same line as the store's cookies, to
    // the first origin only.
    TargetUrl target = std::move(*first);
    const TargetUrl origin = target;
    for (int redirects = 0;; ++redirects) {
        hop.connectedAt.reset();
        hop.connectedAddress.clear();
        hop.sockets.clear();
        hop.statusCode = 0;
        hop.status.clear();
        hop.body.clear();
        errorBuffer[0] = '\0';

        std::string cookieLine =
            target.sameOrigin(origin) ? callerCookies.line() : std::string();
        curl_easy_setopt(easy.get(), CURLOPT_URL, target.url.c_str());
        curl_easy_setopt(easy.get(), CURLOPT_COOKIE,
                         cookieLine.empty() ? nullptr : cookieLine.c_str());
        curl_easy_setopt(easy.get(), CURLOPT_HTTPPROXYTUNNEL, target.isHttps() && proxy ? 1L : 0L);

        HopEnd end = driveHop(multi.get(), easy.get(), hop, request.timeout);
        if (end.timedOut || end.code != CURLE_OK) {
            result.errors = hopFailure(easy.get(), hop, end, target, proxy, errorBuffer,
                                       request.timeout);
            return result;
        }

        long code = infoLong(easy.get(), CURLINFO_RESPONSE_CODE);
        std::string location = infoText(easy.get(), CURLINFO_REDIRECT_URL);
        if (isFollowedRedirect(static_cast<int>(code)) && !location.empty()) {
            if (redirects == kMaxRedirects) {
                result.errors.push_back(requestError(
                    target.shown, fmt::format("stopped after {} redirects", kMaxRedirects)));
                return result;
            }
            auto next = parseTargetUrl(location, false);
            if (!next) {
                result.errors.push_back(
                    requestError(target.shown, "redirect: " + next.error().text()));
                return result;
            }
            target = std::move(*next);
            continue;
        }

        result.statusCode = static_cast<int>(code);
        result.status = hop.statusCode == code ? hop.status : std::to_string(code);
        result.body = std::move(hop.body);
        return result;
    }
}

// Interim: the blocking exchange on a thread of its own, resumed on the caller's executor.
boost::asio::awaitable<UpstreamResult> runExchange(UpstreamRequest request) {
    namespace asio = boost::asio;
    auto executor = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(UpstreamResult)>(
        [executor](auto handler, UpstreamRequest owned) {
            std::thread([executor, handler = std::move(handler), owned = std::move(owned)]() mutable {
                UpstreamResult result = runExchangeSync(owned);
                asio::post(executor, [handler = std::move(handler),
                                      result = std::move(result)]() mutable {
                    std::move(handler)(std::move(result));
                });
            }).detach();
        },
        asio::use_awaitable, std::move(request));
}

}  // namespace qimo

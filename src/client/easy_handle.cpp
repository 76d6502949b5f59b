#include "client/easy_handle.hpp"

#include <algorithm>
#include <cerrno>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "client/exchange_errors.hpp"
#include "client/trust_store.hpp"

namespace qimo {

namespace {

using std::chrono::milliseconds;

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

// Its context is the driver, not the hop: libcurl may close a socket after the hop has gone.
int closeSocket(void* context, curl_socket_t fd) {
    // The driver marks the socket closed before the number can be reused.
    return static_cast<CurlMultiDriver*>(context)->closeSocket(fd);
}

// Compares the first prefix.size() bytes, without case; neither text needs a terminating NUL.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): the length is passed.
           curl_strnequal(text.data(), prefix.data(), prefix.size()) != 0;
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

}  // namespace

std::size_t onHopHeader(char* data, std::size_t size, std::size_t count, void* hop) {
    auto* record = static_cast<Hop*>(hop);
    record->headerBytes += size * count;
    if (record->headerBytes > record->limit) {
        record->overflow = Hop::Overflow::Headers;
        return 0;
    }
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // "HTTP/1.1 404 Not Found": the status is everything after the protocol.
        auto space = line.find(' ');
        std::string_view status = space == std::string_view::npos ? "" : line.substr(space + 1);
        while (status.starts_with(' ')) status.remove_prefix(1);
        record->status = std::string(status);
        record->statusCode = 0;
        for (std::size_t i = 0; i < 3 && i < status.size() && status[i] >= '0' && status[i] <= '9';
             ++i) {
            record->statusCode = record->statusCode * 10 + (status[i] - '0');
        }
    } else if (startsWithNoCase(line, "set-cookie:")) {
        record->callerCookies->forget(setCookieName(line.substr(11)));
    }
    return size * count;
}

void noteConnection(Hop& hop) {
    if (hop.connectedAt) return;
    for (const auto& socket : hop.sockets) {
        if (!socket->open) continue;
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(socket->fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
            hop.connectedAt = Hop::Clock::now();
            hop.connectedAddress = socket->address;
            if (hop.onConnected) hop.onConnected();
            return;
        }
    }
}

Hop::~Hop() {
    // Neither the sockets of this hop nor the handle (whose clean-up may still write an error
    // text) may reach into it once it is gone.
    for (auto& socket : sockets) socket->onEvent = nullptr;
    if (attached != nullptr) {
        curl_easy_setopt(attached, CURLOPT_ERRORBUFFER, nullptr);
        curl_easy_setopt(attached, CURLOPT_OPENSOCKETDATA, nullptr);
        curl_easy_setopt(attached, CURLOPT_HEADERDATA, nullptr);
        curl_easy_setopt(attached, CURLOPT_WRITEDATA, nullptr);
    }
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

bool appendAll(CurlList& list, const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
        curl_slist* appended = curl_slist_append(list.get(), line.c_str());
        if (appended == nullptr) return false;
        static_cast<void>(list.release());
        list.reset(appended);
    }
    return true;
}

void setCommonOptions(CURL* easy, CurlMultiDriver& driver, const std::optional<ProxyAddress>& proxy,
                      curl_slist* headers, milliseconds timeout) {
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);  // don't wait for a pending name lookup
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);  // hops are ours: see runExchange
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");  // an empty cookie store of its own
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    // Only a backstop: the connect limit and the deadline are the hop's own (hop.cpp).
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
        curl_easy_setopt(
            easy, CURLOPT_PROXYTYPE,
            static_cast<long>(proxy->scheme == "https" ? CURLPROXY_HTTPS : CURLPROXY_HTTP));
        if (proxy->hasCredentials) {
            curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxy->user.c_str());
            curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, proxy->password.c_str());
            curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
        }
    } else {
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
    }

    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, closeSocket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &driver);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHopHeader);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
}

void attachHop(CURL* easy, Hop& hop) {
    hop.attached = easy;
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, hop.errorBuffer);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &hop);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
}

}  // namespace qimo

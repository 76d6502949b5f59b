#pragma once

// The libcurl easy handle of one exchange: the options every hop of it shares, the callbacks, and
// the Hop, the record of what one hop (one request on one fresh connection) learns while libcurl
// runs it. The callbacks write into the Hop the handle is attached to; everything runs on the
// thread that runs the io_context.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "client/curl_multi_driver.hpp"
#include "client/proxy_address.hpp"
#include "client/request_headers.hpp"

namespace qimo {

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using CurlList = std::unique_ptr<curl_slist, ListDeleter>;

// Appends each line; false when libcurl could not (out of memory).
bool appendAll(CurlList& list, const std::vector<std::string>& lines);

// What one hop learns. Made fresh for every hop; the sockets it opened stop calling into it when
// it goes.
struct Hop {
    // limit: the most decoded body bytes, and the most header bytes, the hop may bring.
    Hop(CurlMultiDriver& driver, CallerCookies& callerCookies, std::uint64_t limit)
        : driver(&driver), callerCookies(&callerCookies), limit(limit) {}
    ~Hop();
    Hop(const Hop&) = delete;
    Hop& operator=(const Hop&) = delete;

    using Clock = std::chrono::steady_clock;

    CurlMultiDriver* driver;
    CallerCookies* callerCookies;
    std::uint64_t limit;
    CURL* attached = nullptr;                // the handle whose callbacks point here
    char errorBuffer[CURL_ERROR_SIZE] = {};  // libcurl's message for a failure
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
    std::uint64_t headerBytes = 0;
    enum class Overflow { None, Body, Headers } overflow = Overflow::None;
};

// libcurl's header callback: one line of a response head (a CONNECT answer's too) into the hop
// given as its data: the status line's code and text, a Set-Cookie that takes a caller cookie's
// name over, and the count of header bytes. A count short of the line's stops the transfer at
// once (libcurl then closes the connection): the head passed the hop's limit.
std::size_t onHopHeader(char* data, std::size_t size, std::size_t count, void* hop);

// The connected moment is the first time getpeername() succeeds on a socket of the hop: checked
// on every readiness event until then, and by the deadline before it gives up.
void noteConnection(Hop& hop);

// Sets what is the same on every hop of an exchange. Setting CURLOPT_PROXY (empty for none) and
// CURLOPT_NOPROXY keeps libcurl from reading http_proxy, HTTPS_PROXY, ALL_PROXY and NO_PROXY.
// headers must outlive the handle's use.
void setCommonOptions(CURL* easy, CurlMultiDriver& driver, const std::optional<ProxyAddress>& proxy,
                      curl_slist* headers, std::chrono::milliseconds timeout);

// Points the handle's callbacks and error buffer at this hop's record, until the hop goes.
void attachHop(CURL* easy, Hop& hop);

// A text or number libcurl knows of the last transfer; empty or 0 when it knows none.
std::string infoText(CURL* easy, CURLINFO info);
long infoLong(CURL* easy, CURLINFO info);

}  // namespace qimo

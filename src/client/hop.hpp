#pragma once

// One hop of an exchange as an awaitable operation: the easy handle's transfer on the
// io_context's multi handle, under the hop's own time limit. Until a socket is connected the
// limit is the hop's start + timeout (name resolution included); from then on the connected
// moment + timeout, for TLS, the tunnel, the request and the whole response. Whichever of the
// transfer's end, the limit or a cancellation of the awaiting coroutine comes first ends the hop.

#include <chrono>
#include <optional>

#include <curl/curl.h>
#include <boost/asio/awaitable.hpp>

#include "client/curl_multi_driver.hpp"
#include "client/easy_handle.hpp"

namespace qimo {

struct HopEnd {
    std::optional<CURLcode> code;  // libcurl's result; empty when we ended the hop
    bool timedOut = false;
    bool cancelled = false;

    static HopEnd finished(CURLcode code) { return HopEnd{code, false, false}; }
    static HopEnd timeout() { return HopEnd{std::nullopt, true, false}; }
    static HopEnd cancel() { return HopEnd{std::nullopt, false, true}; }

    bool succeeded() const { return code == CURLE_OK; }
};

// Runs the hop; the handle is attached to hop (attachHop) and out of the multi handle again when
// this completes.
boost::asio::awaitable<HopEnd> driveHop(CurlMultiDriver& driver, CURL* easy, Hop& hop,
                                        std::chrono::milliseconds timeout);

// Takes the hop's transfer off the multi handle if the coroutine ends (or is destroyed) while
// it is still in; declared after the easy handle so that it runs first.
struct TransferGuard {
    CurlMultiDriver& driver;
    CURL* easy;
    ~TransferGuard() { driver.remove(easy); }
};

}  // namespace qimo

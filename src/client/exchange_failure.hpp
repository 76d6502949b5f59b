#pragma once

// A failed exchange as a value: the stage that failed, the peer it concerns, the address dialled
// and the cause. Callers decide on these fields; the error texts are made from them in one place
// (failureErrors, exchange_errors.hpp) and are for people and logs only.

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/system/error_code.hpp>

#include "client/name_resolver.hpp"

namespace qimo {

struct ExchangeFailure {
    // Cancellation is no stage: a cancelled exchange throws operation_aborted instead.
    enum class Stage : std::uint8_t {
        setup,        // the proxy, the URL or the headers unusable; nothing sent (detail: why)
        descriptors,  // no file descriptor came free within the time limit; nothing sent
        lookup,       // the name of the peer dialled did not resolve (lookup, timedOut)
        socket,       // no socket could be made (error)
        connect,      // no address of the peer connected (error, or timedOut)
        tls,          // the handshake with the peer failed (detail: why, or error)
        proxyAnswer,  // the proxy refused CONNECT (status), or its answer broke off (detail/error)
        request,      // writing the request failed (error)
        head,         // reading failed before the status line and fields were whole
        body,         // reading failed after them (detail: the reader's text, or error)
        limit,        // the answer's head or body passed its limit (limitPart, limit)
        deadline,     // the connection's deadline passed after connect (timeout)
        redirect,     // too many redirects (limit), or a Location that is no URL (detail)
    };
    enum class Peer : std::uint8_t { target, proxy };
    enum class Part : std::uint8_t { head, body };

    Stage stage = Stage::setup;
    Peer peer = Peer::target;
    std::string url;      // the hop's URL as texts show it: without user information
    std::string host;     // the name dialled (lookup); the proxy's "host:port" (proxyAnswer)
    std::string address;  // "ip:port" dialled (socket, connect) or connected to (later stages)

    // The cause; which fields say something depends on the stage.
    boost::system::error_code error;   // what the system or the TLS layer reported
    bool timedOut = false;             // lookup, connect: the connect limit passed
    LookupFailure lookup;              // lookup
    int status = 0;                    // proxyAnswer: the proxy's status code, 0 when none came
    std::string statusLine;            // proxyAnswer: the status line as received
    bool certificateRejected = false;  // tls: the peer's certificate did not verify (detail: why)
    bool headReceived = false;         // the target's status line and fields had arrived
    Part limitPart = Part::body;       // limit
    std::uint64_t limit = 0;           // limit: the bytes passed; redirect: the redirects made
    std::chrono::milliseconds timeout{0};  // deadline, descriptors: the exchange's time limit
    std::string detail;  // a lower layer's own text (the reader's, OpenSSL's, a parser's)

    // The wait for the peer ran out: its lookup, its connect or the connection's deadline.
    bool waitRanOut() const {
        return stage == Stage::deadline ||
               (stage == Stage::lookup && lookup.kind == LookupFailure::Kind::timedOut) ||
               (stage == Stage::connect && timedOut);
    }
};

}  // namespace qimo

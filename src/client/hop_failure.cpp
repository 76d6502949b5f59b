/*
 * Turns the way a hop ended into the list of errors to report, passing the target's shown URL
 * along even when the proxy was the peer dialled. Lookup, socket and connect failures get their
 * text through connectFailure; refused tunnels, passed size limits and failures on an established
 * connection go through requestError. Nothing here keeps state: the outcome is read from the
 * FailedHop alone.
 */
#include "client/hop_failure.hpp"

#include <string>

#include <fmt/format.h>

#include "client/exchange_errors.hpp"

namespace qimo {

namespace {

bool viaProxy(const FailedHop& failed) { return failed.proxy.has_value(); }

// With a proxy it is the proxy's name that gets looked up, so the error must name that host and
// not the target's.
std::string lookedUpHost(const FailedHop& failed) {
    return failed.proxy ? failed.proxy->host : failed.target.host;
}

// Once the target's status line arrived, the failure is in reading the response.
ErrorList afterConnect(const FailedHop& failed, const std::string& cause) {
    return ErrorList{requestError(
        failed.target.shown, failed.hop.headReceived ? "reading response body: " + cause : cause)};
}

ErrorList responseTooLarge(const FailedHop& failed, const char* part) {
    // For part "body" and a limit of 1000 this reads "response body larger than 1000 bytes".
    return ErrorList{requestError(
        failed.target.shown,
        fmt::format("response {} larger than {} bytes", part, failed.hop.limitPassed))};
}

std::string lookupCause(const LookupFailure& failure) {
    switch (failure.kind) {
        case LookupFailure::Kind::noSuchHost:
            return "no such host";
        case LookupFailure::Kind::timedOut:
            return "i/o timeout";
        case LookupFailure::Kind::failed:
            break;
    }
    // A lookup that failed without a cause still gets a text, so the message never ends in
    // nothing.
    return failure.cause.empty() ? std::string("lookup failed") : failure.cause;
}

}  // namespace

// An answered hop gives an empty list.
ErrorList hopFailure(const FailedHop& failed) {
    const HopResult& hop = failed.hop;
    switch (hop.end) {
        case HopResult::End::answered:
            return {};
        case HopResult::End::lookupFailed:
            return connectFailure(failed.target.shown,
                                  lookupErrorText(viaProxy(failed), lookedUpHost(failed),
                                                  lookupCause(hop.dial.lookup)));
        case HopResult::End::socketFailed:
            return connectFailure(failed.target.shown,
                                  dialErrorText(viaProxy(failed), hop.dial.address,
                                                socketCauseText(hop.dial.osErrno)));
        case HopResult::End::connectFailed:
            return connectFailure(failed.target.shown,
                                  dialErrorText(viaProxy(failed), hop.dial.address,
                                                hop.timedOut ? std::string("i/o timeout")
                                                             : connectCauseText(hop.dial.osErrno)));
        case HopResult::End::tunnelRefused:
            // The empty string stands in when no proxy is set, so an empty optional is not
            // dereferenced.
            return ErrorList{requestError(
                failed.target.shown,
                tunnelRefusedText(failed.proxy ? failed.proxy->hostPort() : std::string(),
                                  hop.tunnelStatus))};
        case HopResult::End::headersTooLarge:
            return responseTooLarge(failed, "headers");
        case HopResult::End::bodyTooLarge:
            return responseTooLarge(failed, "body");
        case HopResult::End::failedAfterConnect:
            break;
    }
    // The deadline goes before the recorded cause, and through afterConnect too, so a timeout
    // after the head also gets the "reading response body: " prefix.
    if (hop.timedOut) {
        return afterConnect(failed,
                            deadlineText(viaProxy(failed), hop.connectedAddress, failed.timeout));
    }
    return afterConnect(failed, hop.cause);
}

}  // namespace qimo

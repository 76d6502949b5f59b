#include "client/hop_failure.hpp"

#include <string>

#include <fmt/format.h>

#include "client/exchange_errors.hpp"

namespace qimo {

namespace {

bool viaProxy(const FailedHop& failed) { return failed.proxy.has_value(); }

// The last address a connect went to. With a proxy every TCP connection of the exchange goes to
// the proxy.
std::string lastDialled(const FailedHop& failed) {
    if (!failed.hop.sockets.empty()) return failed.hop.sockets.back()->address;
    if (failed.proxy) return failed.proxy->hostPort();
    return fmt::format("{}:{}", failed.target.host, failed.target.port);
}

std::string lookedUpHost(const FailedHop& failed) {
    return failed.proxy ? failed.proxy->host : failed.target.host;
}

// libcurl's own messages may repeat the proxy's credentials: they never reach a text of ours.
std::string withoutCredentials(const FailedHop& failed, std::string text) {
    if (failed.proxy && failed.proxy->hasCredentials) {
        text = withoutSecret(std::move(text), failed.proxy->password);
        text = withoutSecret(std::move(text), failed.proxy->user);
    }
    return text;
}

// Once the target's status line arrived, the failure is in reading the response.
ErrorList afterConnect(const FailedHop& failed, const std::string& cause) {
    const bool inResponse = infoLong(failed.easy, CURLINFO_RESPONSE_CODE) != 0;
    return ErrorList{
        requestError(failed.target.shown, inResponse ? "reading response body: " + cause : cause)};
}

ErrorList responseTooLarge(const FailedHop& failed) {
    const bool body = failed.hop.overflow == Hop::Overflow::Body;
    return ErrorList{requestError(failed.target.shown,
                                  fmt::format("response {} larger than {} bytes",
                                              body ? "body" : "headers", failed.hop.limit))};
}

// Before a connection was up, the connect (or the lookup before it) timed out; after, the
// connection's deadline passed.
ErrorList timedOut(const FailedHop& failed) {
    if (failed.hop.connectedAt) {
        return afterConnect(
            failed, deadlineText(viaProxy(failed), failed.hop.connectedAddress, failed.timeout));
    }
    std::string text = failed.hop.sockets.empty()
                           ? lookupErrorText(viaProxy(failed), lookedUpHost(failed), "i/o timeout")
                           : dialErrorText(viaProxy(failed), lastDialled(failed), "i/o timeout");
    return connectFailure(failed.target.shown, std::move(text));
}

// The proxy answered CONNECT with a refusal; its reason phrase is only in the status line our
// header callback saw.
std::optional<ErrorList> tunnelRefused(const FailedHop& failed) {
    const long connectCode = infoLong(failed.easy, CURLINFO_HTTP_CONNECTCODE);
    if (!failed.proxy || connectCode == 0 || connectCode / 100 == 2) return std::nullopt;
    const std::string status =
        failed.hop.statusCode == connectCode
            ? failed.hop.status
            : fmt::format("{} {}", connectCode,
                          connectCode == 407 ? "Proxy Authentication Required" : "");
    return ErrorList{requestError(
        failed.target.shown,
        withoutCredentials(failed, tunnelRefusedText(failed.proxy->hostPort(), status)))};
}

// No connection came up: no socket could be made, or the connect was refused or failed.
ErrorList connectFailed(const FailedHop& failed) {
    if (failed.hop.socketErrno != 0) {
        return connectFailure(failed.target.shown,
                              dialErrorText(viaProxy(failed), failed.hop.socketFailedAddress,
                                            socketCauseText(failed.hop.socketErrno)));
    }
    const int osErrno = static_cast<int>(infoLong(failed.easy, CURLINFO_OS_ERRNO));
    return connectFailure(failed.target.shown, dialErrorText(viaProxy(failed), lastDialled(failed),
                                                             connectCauseText(osErrno)));
}

}  // namespace

ErrorList hopFailure(const FailedHop& failed) {
    if (failed.hop.overflow != Hop::Overflow::None) return responseTooLarge(failed);
    if (failed.end.timedOut || failed.end.code == CURLE_OPERATION_TIMEDOUT) return timedOut(failed);

    // Not timed out, so libcurl ended the hop and gave its result.
    const CURLcode code = failed.end.code.value_or(CURLE_OK);
    if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY) {
        return connectFailure(
            failed.target.shown,
            lookupErrorText(viaProxy(failed), lookedUpHost(failed), "no such host"));
    }
    if (auto refused = tunnelRefused(failed)) return *refused;
    if (code == CURLE_COULDNT_CONNECT && !failed.hop.connectedAt) return connectFailed(failed);

    const std::string_view buffer(failed.hop.errorBuffer);
    return afterConnect(failed, withoutCredentials(failed, buffer.empty() ? curl_easy_strerror(code)
                                                                          : std::string(buffer)));
}

}  // namespace qimo

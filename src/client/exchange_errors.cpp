#include "client/exchange_errors.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/text_form.hpp"

namespace qimo {

std::string socketAddressText(std::string_view ip, int port) {
    if (ip.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", ip, port);
    return fmt::format("{}:{}", ip, port);
}

namespace {

// The system's text for an errno value, starting in lower case as Go's texts do.
std::string systemText(int osErrno) {
    char buffer[128];
    // GNU strerror_r returns the text, which may or may not live in buffer.
    std::string text = strerror_r(osErrno, buffer, sizeof buffer);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

}  // namespace

std::string connectCauseText(int osErrno) {
    switch (osErrno) {
        case ECONNREFUSED:
            return "connect: connection refused";
        case ETIMEDOUT:
            return "i/o timeout";
        case 0:
            return "connect: failed";
        default:
            break;
    }
    return "connect: " + systemText(osErrno);
}

std::string socketCauseText(int osErrno) { return "socket: " + systemText(osErrno); }

std::string proxyConnectText(std::string_view cause) {
    return fmt::format("proxyconnect tcp: {}", cause);
}

std::string dialErrorText(bool toProxy, std::string_view address, std::string_view cause) {
    const std::string text = fmt::format("dial tcp {}: {}", address, cause);
    return toProxy ? proxyConnectText(text) : text;
}

std::string lookupErrorText(bool toProxy, std::string_view host, std::string_view cause) {
    const std::string text = fmt::format("dial tcp: lookup {}: {}", host, cause);
    return toProxy ? proxyConnectText(text) : text;
}

Error requestError(std::string_view shownUrl, std::string_view cause) {
    return Error{fmt::format("Get \"{}\": {}", shownUrl, cause), nullptr};
}

ErrorList connectFailure(std::string_view shownUrl, std::string connectText) {
    ErrorList errors;
    errors.push_back(requestError(shownUrl, connectText));
    errors.insert(errors.begin(), Error{std::move(connectText), nullptr});
    return errors;
}

std::string tunnelRefusedText(std::string_view proxyHostPort, std::string_view status) {
    return fmt::format("proxy {} refused the tunnel: {}", proxyHostPort, status);
}

std::string deadlineText(bool toProxy, std::string_view address,
                         std::chrono::milliseconds timeout) {
    return fmt::format("connection to {}{}: i/o timeout (deadline {} after connect)",
                       toProxy ? "proxy " : "", address, formatDuration(timeout));
}

std::string tlsVerifyText(std::string_view reason) {
    return fmt::format("tls: failed to verify certificate: {}", reason);
}

std::string tlsHandshakeText(std::string_view cause) {
    return fmt::format("tls: handshake failed: {}", cause);
}

std::string withoutSecret(std::string text, std::string_view secret) {
    if (secret.size() < 3) return text;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
        text.replace(at, secret.size(), "***");
    }
    return text;
}

}  // namespace qimo

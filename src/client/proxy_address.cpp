#include "client/proxy_address.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/ascii_case.hpp"
#include "base/host_form.hpp"
#include "base/query.hpp"

namespace qimo {

namespace {

bool isAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHostChar(char c) { return isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

bool isIpv6Char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
           c == '.';
}

}  // namespace

ProxyTextSplit splitProxyText(std::string_view text) {
    ProxyTextSplit split;
    if (const auto scheme = text.find("://"); scheme != std::string_view::npos) {
        split.authorityStart = scheme + 3;
    }
    split.authorityEnd = std::min(text.find_first_of("/?#", split.authorityStart), text.size());
    const std::string_view authority =
        text.substr(split.authorityStart, split.authorityEnd - split.authorityStart);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        split.at = split.authorityStart + at;
    }
    return split;
}

namespace {

// The text from its last "@" on; the whole text when it has none.
std::string_view proxyTextFromLastAt(std::string_view text) {
    const auto at = text.rfind('@');
    return at == std::string_view::npos ? std::string_view{} : text.substr(at);
}

std::string redactedProxyText(std::string_view text) {
    const std::string_view rest = proxyTextFromLastAt(text);
    if (rest.empty()) return std::string(text);
    const std::size_t at = text.size() - rest.size();
    const auto schemeEnd = text.find("://");
    const std::size_t keep =
        (schemeEnd != std::string_view::npos && schemeEnd < at) ? schemeEnd + 3 : 0;
    return fmt::format("{}***{}", text.substr(0, keep), rest);
}

std::string maskedProxyText(std::string_view text) {
    // What the exchange will use, not what the text seems to say: a password may hold "/", "?"
    // or "#", which no splitting of the raw text gets right.
    const Result<ProxyAddress> parsed = parseProxyAddress(text);
    if (!parsed) return redactedProxyText(text);
    std::string userInfo;
    if (parsed->hasCredentials) {
        userInfo = formEncode(parsed->user) + (parsed->password.empty() ? "@" : ":xxxxx@");
    }
    return fmt::format("{}://{}{}", parsed->scheme, userInfo, parsed->hostPort());
}

}  // namespace

std::string hideCredentials(std::string_view text, CredentialForm form) {
    switch (form) {
        case CredentialForm::masked:
            return maskedProxyText(text);
        case CredentialForm::redacted:
            return redactedProxyText(text);
        case CredentialForm::dropped: {
            const std::string_view rest = proxyTextFromLastAt(text);
            return std::string(rest.empty() ? text : rest.substr(1));
        }
    }
    return redactedProxyText(text);
}

std::string ProxyAddress::hostPort() const {
    return fmt::format("{}:{}", hostInAuthority(host), port);
}

std::string ProxyAddress::urlWithoutCredentials() const {
    return fmt::format("{}://{}", scheme, hostPort());
}

Result<ProxyAddress> parseProxyAddress(std::string_view text) {
    auto bad = [&](std::string_view why) {
        return fail("parse proxy address \"{}\": {}", redactedProxyText(text), why);
    };
    for (unsigned char c : text) {
        if (c <= ' ' || c == 0x7f) return bad("invalid character in address");
    }

    auto schemeEnd = text.find("://");
    if (schemeEnd == std::string_view::npos) return bad("missing scheme http:// or https://");
    ProxyAddress proxy;
    proxy.scheme = asciiLowered(text.substr(0, schemeEnd));
    if (proxy.scheme != "http" && proxy.scheme != "https") {
        return bad("scheme must be http or https");
    }

    // The authority runs to the first "/", "?" or "#"; a path after it means nothing to a proxy.
    const ProxyTextSplit split = splitProxyText(text);
    std::string_view authority =
        text.substr(split.authorityStart, split.authorityEnd - split.authorityStart);

    if (split.at != std::string_view::npos) {
        std::string_view userInfo =
            text.substr(split.authorityStart, split.at - split.authorityStart);
        authority = text.substr(split.at + 1, split.authorityEnd - split.at - 1);
        auto colon = userInfo.find(':');
        auto user = percentDecode(userInfo.substr(0, colon));
        auto password = percentDecode(colon == std::string_view::npos ? std::string_view{}
                                                                      : userInfo.substr(colon + 1));
        if (!user || !password) return bad("invalid percent escape in user information");
        proxy.hasCredentials = true;
        proxy.user = std::move(*user);
        proxy.password = std::move(*password);
    }

    std::string_view host;
    std::string_view port;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return bad("missing ']' in host");
        // Kept without its brackets, which hostPort() puts back around an IPv6 literal.
        host = authority.substr(1, close - 1);
        if (host.empty() || !std::all_of(host.begin(), host.end(), isIpv6Char)) {
            return bad("invalid IPv6 address");
        }
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return bad("invalid character after host");
            port = after.substr(1);
        }
    } else {
        auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
        if (!std::all_of(host.begin(), host.end(), isHostChar)) return bad("invalid host");
    }
    if (host.empty()) return bad("missing host");
    proxy.host = std::string(host);

    if (port.empty()) {
        proxy.port = proxy.scheme == "https" ? 443 : 80;
    } else {
        if (port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return bad("invalid port");
        }
        int value = std::stoi(std::string(port));
        if (value < 1 || value > 65535) return bad("port out of range");
        proxy.port = static_cast<std::uint16_t>(value);
    }
    return proxy;
}

}  // namespace qimo

#pragma once

// One form for a host everywhere the code keeps one: an IPv6 literal without its brackets
// ("::1"). The brackets belong to the texts that put a port or a path after the host (an
// authority, a URL, a Host header, "host:port" in a message), and are added only there.

#include <string>
#include <string_view>

namespace qimo {

// "[::1]" for "::1"; any other host as it is.
inline std::string hostInAuthority(std::string_view host) {
    if (host.find(':') == std::string_view::npos) return std::string(host);
    std::string out;
    out.reserve(host.size() + 2);
    out += '[';
    out += host;
    out += ']';
    return out;
}

// "::1" for "[::1]", as a setting or an address text may write it; any other text as it is.
constexpr std::string_view hostWithoutBrackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

}  // namespace qimo

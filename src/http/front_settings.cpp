#include "http/front_settings.hpp"

#include <array>
#include <string_view>

#include "base/setting_values.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace qimo {

namespace {

constexpr SettingDeclaration kPort{
    .name = "QIMO_PORT",
    .fallback = "8989",
    .defaultNote = "",
    .accepts = "a port, 1 to 65535",
    .meaning = "TCP port of the public API",
};
constexpr SettingDeclaration kListenAddr{
    .name = "QIMO_LISTEN_ADDR",
    .fallback = nullptr,
    .defaultNote = "every interface (IPv6 and IPv4 where there is IPv6, else IPv4)",
    .accepts = "one IPv4 or IPv6 address (brackets allowed), not a name",
    .meaning =
        "the public port's bind address; `127.0.0.1` behind a reverse proxy on the same machine",
};
constexpr SettingDeclaration kHeaderTimeout{
    .name = "QIMO_HEADER_TIMEOUT",
    .fallback = "30",
    .defaultNote = "",
    .accepts = "seconds, more than 0 and at most 86400; fractions to the millisecond (`0.5`)",
    .meaning =
        "time a client has to send a whole request head (and body); past it `408` and the "
        "connection closes",
};
constexpr SettingDeclaration kIdleTimeout{
    .name = "QIMO_IDLE_TIMEOUT",
    .fallback = "75",
    .defaultNote = "",
    .accepts = "as `QIMO_HEADER_TIMEOUT`",
    .meaning = "time a kept-alive connection may wait for its next request",
};
constexpr SettingDeclaration kWriteTimeout{
    .name = "QIMO_WRITE_TIMEOUT",
    .fallback = "60",
    .defaultNote = "",
    .accepts = "as `QIMO_HEADER_TIMEOUT`",
    .meaning = "time a client has to take a whole answer; past it the connection closes",
};
constexpr SettingDeclaration kMaxConnections{
    .name = "QIMO_MAX_CONNECTIONS",
    .fallback = nullptr,
    .defaultNote = "half of (open-file limit − 128), e.g. 9,936 under a limit of 20,000",
    .accepts = "1 to 10000000, and at most (open-file limit − 128) / 2, or the start stops",
    .meaning =
        "client connections open at once on the public port "
        "([overload](operations.md#overload))",
};
constexpr SettingDeclaration kShutdownGrace{
    .name = "QIMO_SHUTDOWN_GRACE",
    .fallback = "30",
    .defaultNote = "",
    .accepts = "whole seconds, 0 to 86400",
    .meaning =
        "how long requests in flight may still run after SIGTERM/SIGINT "
        "([drain](operations.md#stopping-the-drain))",
};

constexpr std::array kDeclarations{kPort,         kListenAddr,     kHeaderTimeout, kIdleTimeout,
                                   kWriteTimeout, kMaxConnections, kShutdownGrace};

}  // namespace

std::span<const SettingDeclaration> frontSettingDeclarations() { return kDeclarations; }

Result<FrontSettings> loadFrontSettings(const Environment& env) {
    FrontSettings s;
    const char* port = env.value(kPort);
    auto parsedPort = parsePort(port);
    if (!parsedPort) return unusableSetting(kPort, port, "a port number from 1 to 65535");
    s.port = *parsedPort;

    if (const char* v = env.value(kListenAddr)) {
        std::string_view host(v);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        std::string text(host);
        in6_addr any{};
        if (::inet_pton(AF_INET, text.c_str(), &any) != 1 &&
            ::inet_pton(AF_INET6, text.c_str(), &any) != 1) {
            return unusableSetting(kListenAddr, v,
                                   "an IPv4 or IPv6 address, e.g. 127.0.0.1 or ::1");
        }
        s.listenAddr = std::move(text);
    }

    struct TimeLimit {
        const SettingDeclaration& setting;
        std::chrono::milliseconds* target;
    };
    for (auto [setting, target] :
         {TimeLimit{kHeaderTimeout, &s.limits.header}, TimeLimit{kIdleTimeout, &s.limits.idle},
          TimeLimit{kWriteTimeout, &s.limits.write}}) {
        const char* v = env.value(setting);
        auto limit = parseSeconds(v);
        if (!limit)
            return unusableSetting(setting, v, "seconds above 0 and at most 86400, e.g. 30 or 0.5");
        *target = *limit;
    }

    if (const char* v = env.value(kMaxConnections)) {
        auto count = parseUnsigned(v);
        if (!count || *count == 0 || *count > 10'000'000) {
            return unusableSetting(kMaxConnections, v,
                                   "a number of connections from 1 to 10000000");
        }
        s.maxConnections = static_cast<std::size_t>(*count);
    }

    const char* grace = env.value(kShutdownGrace);
    auto seconds = parseUnsigned(grace);
    if (!seconds || *seconds > 86'400)
        return unusableSetting(kShutdownGrace, grace, "a number of seconds from 0 to 86400");
    s.shutdownGrace = std::chrono::seconds(*seconds);
    return s;
}

}  // namespace qimo

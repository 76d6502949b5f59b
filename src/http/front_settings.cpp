/*
 * Declares the front's settings and turns the environment's text into a FrontSettings. The ranges
 * are constants that feed three places: the checks, the refusal messages and, through
 * DeclaredText, the wording of the declarations. loadFrontSettings takes the settings one after
 * another and returns at the first unusable one, so a caller gets either a complete result or one
 * refusal that names the setting.
 */
#include "http/front_settings.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "base/host_form.hpp"
#include "base/setting_values.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace qimo {

namespace {

// The whole numbers a setting accepts. Each range is written once, here: the check reads it, and
// the texts that state it (the reference's and a refusal's) are made from it.
struct WholeRange {
    std::uint64_t least;
    std::uint64_t most;
    // Both ends belong to the range.
    constexpr bool holds(std::uint64_t value) const { return value >= least && value <= most; }
};

// A port's range, the one parsePort checks.
constexpr WholeRange kPorts{1, std::numeric_limits<std::uint16_t>::max()};
// The time limits, in seconds; fractions to the millisecond, and more than 0.
constexpr std::uint64_t kMostLimitSeconds = 86'400;
// Starts at 1 because 0 in FrontSettings::maxConnections stands for a cap derived from the
// open-file limit.
constexpr WholeRange kConnections{1, 10'000'000};
// Unlike the time limits, a grace of 0 is accepted.
constexpr WholeRange kGraceSeconds{0, 86'400};

// A declaration's text made at compile time from words and numbers, so that the declarations stay
// constants and state the very numbers the checks read.
class DeclaredText {
  public:
    // Appends the parts from left to right, words and numbers each through their own overload.
    template <typename... Parts>
    consteval explicit DeclaredText(const Parts&... parts) {
        (append(parts), ...);
    }
    // The view points into this object, so a declaration may only be built from a DeclaredText
    // that lives as long as it does, as the constants below do.
    constexpr std::string_view view() const { return {chars_.data(), size_}; }

  private:
    consteval void append(std::string_view text) {
        for (const char c : text) chars_.at(size_++) = c;
    }
    // Takes the digits from the last to the first and then writes them backwards: 8080 is
    // collected as 0, 8, 0, 8. The loop tests after its first pass so that 0 gives one digit and
    // not an empty text. Twenty digits are enough for the largest 64-bit number.
    consteval void append(std::uint64_t number) {
        std::array<char, 20> digits{};
        std::size_t count = 0;
        do {
            digits.at(count++) = static_cast<char>('0' + number % 10);
            number /= 10;
        } while (number > 0);
        while (count > 0) chars_.at(size_++) = digits.at(--count);
    }

    // Room in bytes, not characters: the minus sign in kConnectionsAccepts takes three in UTF-8. A
    // text that does not fit fails to compile, since at() would throw during constant evaluation.
    std::array<char, 128> chars_{};
    std::size_t size_ = 0;
};

constexpr DeclaredText kPortAccepts{"a port, ", kPorts.least, " to ", kPorts.most};
constexpr DeclaredText kTimeLimitAccepts{"seconds, more than 0 and at most ", kMostLimitSeconds,
                                         "; fractions to the millisecond (`0.5`)"};
// Only the fixed range is checked in loadFrontSettings; the bound from the open-file limit depends
// on the machine and is left to the start.
constexpr DeclaredText kConnectionsAccepts{
    kConnections.least, " to ", kConnections.most,
    ", and at most (open-file limit − 128) / 2, or the start stops"};
constexpr DeclaredText kGraceAccepts{"whole seconds, ", kGraceSeconds.least, " to ",
                                     kGraceSeconds.most};

constexpr SettingDeclaration kPort{
    .name = "QIMO_PORT",
    .fallback = "8989",
    .defaultNote = "",
    .accepts = kPortAccepts.view(),
    .meaning = "TCP port of the public API",
};
// A null fallback means that unset is a case of its own: the loader tests such a value for null
// before parsing it, here and for kMaxConnections.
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
    .accepts = kTimeLimitAccepts.view(),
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
    .accepts = kConnectionsAccepts.view(),
    .meaning =
        "client connections open at once on the public port "
        "([overload](operations.md#overload))",
};
constexpr SettingDeclaration kShutdownGrace{
    .name = "QIMO_SHUTDOWN_GRACE",
    .fallback = "30",
    .defaultNote = "",
    .accepts = kGraceAccepts.view(),
    .meaning =
        "how long requests in flight may still run after SIGTERM/SIGINT "
        "([drain](operations.md#stopping-the-drain))",
};

// A new setting has to be added here as well as loaded below, or the declarations handed out will
// lack it. The order is the one callers see.
constexpr std::array kDeclarations{kPort,         kListenAddr,     kHeaderTimeout, kIdleTimeout,
                                   kWriteTimeout, kMaxConnections, kShutdownGrace};

}  // namespace

std::span<const SettingDeclaration> frontSettingDeclarations() { return kDeclarations; }

Result<FrontSettings> loadFrontSettings(const Environment& env) {
    FrontSettings s;
    const char* port = env.value(kPort);
    auto parsedPort = parsePort(port);
    if (!parsedPort) {
        return unusableSetting(
            kPort, port, fmt::format("a port number from {} to {}", kPorts.least, kPorts.most));
    }
    s.port = *parsedPort;

    // Unset leaves listenAddr empty, which means every interface.
    if (const char* v = env.value(kListenAddr)) {
        // inet_pton takes no brackets, so they have to go before the check. The address is stored
        // without them, while a refusal quotes the value as it was given.
        std::string text(hostWithoutBrackets(v));
        // Only scratch space, large enough for either family: what counts is whether the text
        // parses, and the text itself is kept. inet_pton looks up no names, so a host name is
        // refused.
        in6_addr any{};
        if (::inet_pton(AF_INET, text.c_str(), &any) != 1 &&
            ::inet_pton(AF_INET6, text.c_str(), &any) != 1) {
            return unusableSetting(kListenAddr, v,
                                   "an IPv4 or IPv6 address, e.g. 127.0.0.1 or ::1");
        }
        s.listenAddr = std::move(text);
    }

    // Pairs a setting with the field it fills, so that the three limits share one check and one
    // refusal text.
    struct TimeLimit {
        const SettingDeclaration& setting;
        std::chrono::milliseconds* target;
    };
    for (auto [setting, target] :
         {TimeLimit{kHeaderTimeout, &s.limits.header}, TimeLimit{kIdleTimeout, &s.limits.idle},
          TimeLimit{kWriteTimeout, &s.limits.write}}) {
        const char* v = env.value(setting);
        auto limit = parseSeconds(v, std::chrono::seconds(kMostLimitSeconds));
        if (!limit) {
            return unusableSetting(
                setting, v,
                fmt::format("seconds above 0 and at most {}, e.g. 30 or 0.5", kMostLimitSeconds));
        }
        *target = *limit;
    }

    // Unset leaves 0, the mark for a derived cap; a set value can never produce it, as the range
    // starts at 1.
    if (const char* v = env.value(kMaxConnections)) {
        auto count = parseUnsigned(v);
        if (!count || !kConnections.holds(*count)) {
            return unusableSetting(kMaxConnections, v,
                                   fmt::format("a number of connections from {} to {}",
                                               kConnections.least, kConnections.most));
        }
        s.maxConnections = static_cast<std::size_t>(*count);
    }

    const char* grace = env.value(kShutdownGrace);
    auto seconds = parseUnsigned(grace);
    // The test for a parsed number must come first: there is nothing to compare with the range
    // when the text was no number.
    if (!seconds || !kGraceSeconds.holds(*seconds)) {
        return unusableSetting(kShutdownGrace, grace,
                               fmt::format("a number of seconds from {} to {}", kGraceSeconds.least,
                                           kGraceSeconds.most));
    }
    s.shutdownGrace = std::chrono::seconds(*seconds);
    return s;
}

}  // namespace qimo

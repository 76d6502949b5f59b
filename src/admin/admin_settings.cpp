/*
 * Turns the admin listener's environment settings into an AdminSettings, or into the first error
 * met. The constants declare each setting's name, fallback and help text; loadAdminSettings uses
 * them as lookup keys, and adminSettingDeclarations hands the same ones out as a list. The address
 * goes through parseListenAddress, tokens and interval follow, and the rule that ties the address
 * to the tokens comes last because it needs both.
 */
#include "admin/admin_settings.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/host_form.hpp"
#include "base/setting_values.hpp"

namespace qimo {

namespace {

constexpr SettingDeclaration kAdminAddr{
    .name = "QIMO_ADMIN_ADDR",
    .fallback = "127.0.0.1:8990",
    .defaultNote = "",
    .accepts =
        "`IP:port` (an IPv6 address in brackets; a name is refused when the listener starts), or "
        "empty to turn the admin listener off; an address that is not loopback needs "
        "`QIMO_ADMIN_TOKENS`",
    .meaning =
        "the admin listener: health, readiness, metrics, status page "
        "([admin port](operations.md#the-admin-port))",
};
constexpr SettingDeclaration kAdminTokens{
    .name = "QIMO_ADMIN_TOKENS",
    .fallback = nullptr,
    .defaultNote = "unset: no token asked (loopback only)",
    .accepts =
        "comma-separated tokens, or `@FILE` with one a line (blank lines and lines starting with "
        "`#` skipped); each at least 16 bytes, no white space",
    .meaning = "bearer tokens the admin listener then requires, except on `/healthz` and `/readyz`",
};

constexpr SettingDeclaration kHistoryInterval{
    .name = "QIMO_STATUS_SAMPLE_INTERVAL",
    .fallback = "5",
    .defaultNote = "",
    .accepts = "whole seconds, 1 to 60",
    .meaning =
        "how often the status page's history samples the metrics; it keeps 720 samples, an "
        "hour at 5 s ([status page](operations.md#the-status-page))",
};

// loadAdminSettings looks settings up by constant, not through this list, so a new setting must be
// added here as well to appear in adminSettingDeclarations.
constexpr std::array kDeclarations{kAdminAddr, kAdminTokens, kHistoryInterval};

}  // namespace

std::span<const SettingDeclaration> adminSettingDeclarations() { return kDeclarations; }

Result<ListenAddress> parseListenAddress(std::string_view text) {
    auto bad = [&] {
        return unusableSetting(kAdminAddr, text,
                               "host:port, or empty to turn the admin listener off");
    };
    // The last colon is the split, so "[::1]:8990" gives "[::1]" and "8990". An unbracketed
    // "::1:8990" gives the host "::1", whose own colons make the test below refuse it. Refusing a
    // colon at 0 also keeps the host non-empty, which host.front() needs.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return bad();
    const std::string_view host = text.substr(0, colon);
    // An IPv6 address needs its brackets, and they must close before the port.
    if (host.front() == '[' ? host.size() < 3 || host.back() != ']'
                            : host.find(':') != std::string_view::npos) {
        return bad();
    }
    const std::optional<std::uint16_t> port = parsePort(text.substr(colon + 1));
    if (!isHostName(host) || !port) return bad();
    // ListenAddress holds an IPv6 address bare: "[::1]" is stored as "::1".
    return ListenAddress{std::string(hostWithoutBrackets(host)), *port};
}

Result<AdminSettings> loadAdminSettings(const Environment& env) {
    AdminSettings s;
    // host:port with a port; an empty value turns the listener off.
    const std::string_view addr = env.value(kAdminAddr);
    if (!addr.empty()) {
        Result<ListenAddress> address = parseListenAddress(addr);
        if (!address) return std::unexpected(std::move(address.error()));
        s.address = std::move(*address);
    }
    // A null value leaves the token list empty, which the loopback rule at the end takes to mean
    // that no token is asked.
    if (const char* v = env.value(kAdminTokens)) {
        Result<std::vector<std::string>> tokens = loadTokens(kAdminTokens, v, env);
        if (!tokens) return std::unexpected(std::move(tokens.error()));
        s.tokens = std::move(*tokens);
    }
    const char* interval = env.value(kHistoryInterval);
    auto seconds = parseUnsigned(interval);
    // Both ends count: 1 and 60 pass, 0 and 61 are refused, as is text that does not parse as a
    // number.
    if (!seconds || *seconds == 0 || *seconds > 60)
        return unusableSetting(kHistoryInterval, interval, "a number of seconds from 1 to 60");
    s.historyInterval = std::chrono::seconds(*seconds);
    // An admin port that other machines reach shows the process to them: only with a token.
    if (s.address && s.tokens.empty() && !isLoopbackAddress(s.address->host)) {
        return fail(
            "QIMO_ADMIN_ADDR: {} is not a loopback address: set QIMO_ADMIN_TOKENS too, which the "
            "admin listener then requires",
            addr);
    }
    return s;
}

}  // namespace qimo

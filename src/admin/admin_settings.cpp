#include "admin/admin_settings.hpp"

#include <array>
#include <string_view>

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

constexpr std::array kDeclarations{kAdminAddr, kAdminTokens};

}  // namespace

std::span<const SettingDeclaration> adminSettingDeclarations() { return kDeclarations; }

Result<AdminSettings> loadAdminSettings(const Environment& env) {
    AdminSettings s;
    // host:port with a port; an empty value turns the listener off.
    const std::string_view addr = env.value(kAdminAddr);
    if (!addr.empty()) {
        Result<ListenAddress> address =
            addr.rfind(':') == std::string_view::npos || !isHostPort(addr)
                ? fail("not host:port")
                : parseListenAddress(addr);
        if (!address) {
            return unusableSetting(kAdminAddr, addr,
                                   "host:port, or empty to turn the admin listener off");
        }
        s.address = std::move(*address);
    }
    if (const char* v = env.value(kAdminTokens)) {
        Result<std::vector<std::string>> tokens = loadTokens(kAdminTokens, v, env);
        if (!tokens) return std::unexpected(std::move(tokens.error()));
        s.tokens = std::move(*tokens);
    }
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

#include "api/api_settings.hpp"

#include <array>

#include "base/setting_values.hpp"

namespace qimo {

namespace {

constexpr SettingDeclaration kApiTokens{
    .name = "QIMO_API_TOKENS",
    .fallback = nullptr,
    .defaultNote = "unset: the public API is open",
    .accepts = "as `QIMO_ADMIN_TOKENS`",
    .meaning =
        "bearer tokens both endpoints then require "
        "([access control](operations.md#access-control))",
};
constexpr SettingDeclaration kClientProxyAllow{
    .name = "QIMO_CLIENT_PROXY_ALLOW",
    .fallback = nullptr,
    .defaultNote = "unset: any proxy",
    .accepts =
        "comma-separated hosts, `*.suffix` patterns and CIDR ranges (a bare address is one host); "
        "one or more, every entry usable",
    .meaning =
        "what the goods template's `proxy` parameter may name "
        "([access control](operations.md#access-control))",
};

constexpr std::array kDeclarations{kApiTokens, kClientProxyAllow};

}  // namespace

std::span<const SettingDeclaration> apiSettingDeclarations() { return kDeclarations; }

Result<ApiSettings> loadApiSettings(const Environment& env) {
    ApiSettings s;
    if (const char* v = env.value(kApiTokens)) {
        Result<std::vector<std::string>> tokens = loadTokens(kApiTokens, v, env);
        if (!tokens) return std::unexpected(std::move(tokens.error()));
        s.tokens = std::move(*tokens);
    }
    if (const char* v = env.value(kClientProxyAllow)) {
        const std::vector<std::string> entries = splitList(v, ",");
        if (entries.empty()) {
            return unusableSetting(kClientProxyAllow, v,
                                   "comma-separated hosts, *.suffix patterns or CIDR ranges");
        }
        // Read once here, so an unusable entry stops the start like any bad setting.
        Result<ProxyAllowList> allow = parseProxyAllowList(entries);
        if (!allow) return std::unexpected(std::move(allow.error()));
        s.clientProxyAllow = std::move(*allow);
    }
    return s;
}

}  // namespace qimo

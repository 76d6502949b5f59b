/*
 * Declares the proxy settings with their fallbacks and turns the environment's text into a checked
 * ProxySettings. The loader reads one setting at a time and returns at the first unusable one, so
 * a caller gets either a complete set or an error naming a single setting, never a half-filled
 * struct. The defaults are taken through the same loader.
 */
#include "proxy/proxy_settings.hpp"

#include <array>
#include <string_view>

#include "base/setting_values.hpp"

namespace qimo {

namespace {

// The two fallback literals join into one string, so the comma ending the first is what keeps the
// third host apart from the fourth.
constexpr SettingDeclaration kGatewayHosts{
    .name = "QIMO_GATEWAY_HOSTS",
    .fallback =
        "gw.calf-elephant.example,gw1.calf-elephant.example,gw2.calf-elephant.example,"
        "gw3.calf-elephant.example",
    .defaultNote = "",
    .accepts = "one or more host names, comma-separated (blanks around them dropped), no port",
    .meaning = "the vendor gateways (`CALF_ELEPHANT_PROXY`), primary first",
};
constexpr SettingDeclaration kGatewayPort{
    .name = "QIMO_GATEWAY_PORT",
    .fallback = "10030",
    .defaultNote = "",
    .accepts = "a port, 1 to 65535",
    .meaning = "the vendor gateways' port",
};
constexpr SettingDeclaration kProxyListUrl{
    .name = "QIMO_PROXY_LIST_URL",
    .fallback = "http://proxy-list.example:8000",
    .defaultNote = "",
    .accepts = "`http://host` or `http://host:port`, one trailing `/` dropped",
    .meaning = "the proxy-list service (`TAIL_PROXY`)",
};
constexpr SettingDeclaration kAgentId{
    .name = "QIMO_AGENT_ID",
    .fallback = "10086",
    .defaultNote = "",
    .accepts = "1 to 18 decimal digits",
    .meaning = "the agent identifier sent to the proxy-list service",
};
constexpr SettingDeclaration kSignSalt{
    .name = "QIMO_SIGN_SALT",
    .fallback = "5173",
    .defaultNote = "",
    .accepts = "exactly 4 decimal digits",
    .meaning = "the salt of the proxy-list request's signature",
};

// A new setting must be added here as well as declared above, or proxySettingDeclarations will not
// list it. The array has static storage, so the span handed out stays valid.
constexpr std::array kDeclarations{kGatewayHosts, kGatewayPort, kProxyListUrl, kAgentId, kSignSalt};

}  // namespace

std::span<const SettingDeclaration> proxySettingDeclarations() { return kDeclarations; }

Result<ProxySettings> loadProxySettings(const Environment& env) {
    ProxySettings s;
    const char* hosts = env.value(kGatewayHosts);
    std::string_view rest(hosts);
    // The body runs at least once, so success means at least one host. For "a, b" the first round
    // stores "a" and leaves " b", which is trimmed to "b"; with no comma left, substr takes the
    // whole rest and the loop ends. Order is kept because the first host is the primary.
    while (true) {
        auto comma = rest.find(',');
        std::string host = trimSpaces(rest.substr(0, comma));
        // The error quotes the whole list as it was set, not just the host that failed.
        if (!isHostName(host))
            return unusableSetting(kGatewayHosts, hosts, "comma-separated host names");
        s.gatewayHosts.push_back(std::move(host));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }

    const char* portText = env.value(kGatewayPort);
    auto port = parsePort(portText);
    if (!port) return unusableSetting(kGatewayPort, portText, "a port number from 1 to 65535");
    s.gatewayPort = *port;

    const char* urlText = env.value(kProxyListUrl);
    std::string_view url(urlText);
    constexpr std::string_view scheme = "http://";
    if (url.ends_with('/')) url.remove_suffix(1);
    // The scheme test must come first: substr throws when the text is shorter than the scheme, and
    // the short circuit prevents that.
    if (!url.starts_with(scheme) || !isHostPort(url.substr(scheme.size())))
        return unusableSetting(kProxyListUrl, urlText, "http://host:port");
    s.proxyListBaseURL = std::string(url);

    const std::string_view agentId = env.value(kAgentId);
    if (!isDigits(agentId) || agentId.size() > 18)
        return unusableSetting(kAgentId, agentId, "a decimal number");
    // Kept as text, so leading zeros survive: "007" stays "007".
    s.agentId = agentId;

    const std::string_view salt = env.value(kSignSalt);
    if (!isDigits(salt) || salt.size() != 4)
        return unusableSetting(kSignSalt, salt, "four decimal digits");
    s.signSalt = salt;
    return s;
}

ProxySettings defaultProxySettings() { return settingsWhenUnset(loadProxySettings); }

}  // namespace qimo

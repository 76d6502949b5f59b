// Settings from the environment: the input is NAME=VALUE lines; a QIMO_API_TOKENS "@FILE" reads
// the value of the line FILE=... as that file's text.

#include <map>
#include <string>

#include "harness.hpp"
#include "service/service_settings.hpp"

namespace qimo::fuzz {

namespace {

using Variables = std::map<std::string, std::string, std::less<>>;

Result<ServiceSettings> load(const Variables& environment) {
    const GetEnv getenv = [&](const char* name) -> const char* {
        auto it = environment.find(std::string_view(name));
        return it == environment.end() ? nullptr : it->second.c_str();
    };
    const ReadFile readFile = [&](const std::string& path) -> Result<std::string> {
        auto it = environment.find(std::string_view("FILE"));
        if (it == environment.end()) return fail("open {}: No such file or directory", path);
        return it->second;
    };
    return loadServiceSettings(Environment(getenv, readFile));
}

}  // namespace

void fuzzOne(std::string_view input) {
    Variables environment;
    std::string_view rest = input;
    while (!rest.empty()) {
        const std::size_t newline = rest.find('\n');
        const std::string_view line = rest.substr(0, newline);
        rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        // Like a real environment: a value ends at its first NUL.
        const std::string value(line.substr(eq + 1));
        environment.insert_or_assign(std::string(line.substr(0, eq)), value.c_str());
    }

    const Result<ServiceSettings> settings = load(environment);
    if (!settings) {
        const std::string& message = settings.error().text();
        fuzzCheck(message.starts_with("QIMO_"), "an error that names no variable");
        // The tokens are secrets (the value, or with "@FILE" the file's text): no error repeats
        // them. The same environment with the secret's bytes masked tells where a match comes
        // from: one that is still there came from the message's own words, a variable's name or
        // another value ("MO_SHOP_HOST" is in "QIMO_SHOP_HOST: ...").
        auto tokens = environment.find(std::string_view("QIMO_API_TOKENS"));
        if (tokens == environment.end()) return;
        const bool fromFile = tokens->second.starts_with('@');
        auto secret = fromFile ? environment.find(std::string_view("FILE")) : tokens;
        if (secret == environment.end() || secret->second.size() < 12 ||
            message.find(secret->second) == std::string::npos) {
            return;
        }
        Variables masked = environment;
        std::string& maskedSecret = masked.find(secret->first)->second;
        for (std::size_t i = 0; i < maskedSecret.size(); ++i) {
            // Separators and blanks keep the list's shape and so its path through the checks.
            const char c = maskedSecret[i];
            if (c != ',' && c != '\n' && c != ' ' && c != '\t' && c != '\r')
                maskedSecret[i] = '\x7f';
        }
        const Result<ServiceSettings> again = load(masked);
        fuzzCheck(!again && again.error().text().find(secret->second) != std::string::npos,
                  "an error repeats the access tokens");
        return;
    }
    fuzzCheck(settings->front.port != 0 && settings->proxies.gatewayPort != 0, "a zero port");
    fuzzCheck(!settings->admin.address || settings->admin.address->port != 0, "a zero admin port");
    fuzzCheck(!settings->proxies.gatewayHosts.empty(), "no gateway");
    for (const std::string& host : settings->proxies.gatewayHosts) {
        fuzzCheck(!host.empty(), "an empty gateway host");
    }
    for (const std::string& token : settings->api.tokens) {
        fuzzCheck(!token.empty(), "an empty access token");
    }
    fuzzCheck(settings->marketplace.maxResponseBytes > 0, "a zero response limit");
    fuzzCheck(settings->marketplace.maxHeaderBytes > 0, "a zero head limit");
    fuzzCheck(
        settings->isbnCache.entries > 0 && settings->isbnCache.bytes >= (std::size_t{1} << 20),
        "an ISBN cache bound below its floor");
}

}  // namespace qimo::fuzz

// Settings from the environment: the input is NAME=VALUE lines; a QIMO_API_TOKENS "@FILE" reads
// the value of the line FILE=... as that file's text.

#include <map>
#include <string>

#include "base/settings.hpp"
#include "harness.hpp"

namespace qimo::fuzz {

void fuzzOne(std::string_view input) {
    std::map<std::string, std::string, std::less<>> environment;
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

    const GetEnv getenv = [&](const char* name) -> const char* {
        auto it = environment.find(std::string_view(name));
        return it == environment.end() ? nullptr : it->second.c_str();
    };
    const ReadFile readFile = [&](const std::string& path) -> Result<std::string> {
        auto it = environment.find(std::string_view("FILE"));
        if (it == environment.end()) return fail("open {}: No such file or directory", path);
        return it->second;
    };

    const Result<Settings> settings = loadSettings(getenv, readFile);
    if (!settings) {
        const std::string& message = settings.error().text();
        fuzzCheck(message.starts_with("QIMO_"), "an error that names no variable");
        // The tokens are secrets: no error repeats them. Only a value that is long and not part
        // of another variable's value can be told apart from what the message names on purpose.
        if (auto tokens = environment.find(std::string_view("QIMO_API_TOKENS"));
            tokens != environment.end() && tokens->second.size() >= 12) {
            bool elsewhere = false;
            for (const auto& [name, value] : environment) {
                if (name != "QIMO_API_TOKENS" && value.find(tokens->second) != std::string::npos) {
                    elsewhere = true;
                }
            }
            fuzzCheck(elsewhere || message.find(tokens->second) == std::string::npos,
                      "an error repeats the access tokens");
        }
        return;
    }
    fuzzCheck(settings->port != 0 && settings->gatewayPort != 0, "a zero port");
    fuzzCheck(!settings->gatewayHosts.empty(), "no gateway");
    for (const std::string& host : settings->gatewayHosts) {
        fuzzCheck(!host.empty(), "an empty gateway host");
    }
    for (const std::string& token : settings->apiTokens) {
        fuzzCheck(!token.empty(), "an empty access token");
    }
    fuzzCheck(settings->maxResponseBytes > 0, "a zero response limit");
}

}  // namespace qimo::fuzz

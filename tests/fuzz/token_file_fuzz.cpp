// The bearer-token settings as text: QIMO_API_TOKENS from a file (@FILE, the input is the file)
// and QIMO_ADMIN_TOKENS as a comma-separated value (the input's first line).

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/settings.hpp"
#include "harness.hpp"

namespace qimo::fuzz {

namespace {

bool hasWhiteSpace(std::string_view text) {
    return text.find_first_of(" \t\r\n\v\f") != std::string_view::npos;
}

void checkTokens(const Result<Settings>& settings, std::vector<std::string> Settings::* tokens,
                 std::string_view name, std::string_view text) {
    if (!settings) {
        const std::string& message = settings.error().text();
        fuzzCheck(message.starts_with(std::string(name) + ":"),
                  "an error that does not name the setting");
        // A value naming a file ("@path") may see its path in the message.
        if (text.starts_with('@')) return;
        // Only the entry is named, never a token: any 16-byte run of the text in the message
        // would be one.
        for (std::size_t at = 0; at + kMinTokenBytes <= text.size(); ++at) {
            const std::string_view run = text.substr(at, kMinTokenBytes);
            if (hasWhiteSpace(run) || run.find(',') != std::string_view::npos) continue;
            fuzzCheck(message.find(run) == std::string::npos, "an error repeats a token");
        }
        return;
    }
    const std::vector<std::string>& loaded = (*settings).*tokens;
    fuzzCheck(!loaded.empty(), "no token, and no error");
    for (const std::string& token : loaded) {
        fuzzCheck(token.size() >= kMinTokenBytes, "a token shorter than the minimum");
        fuzzCheck(!hasWhiteSpace(token), "a token holding white space");
        fuzzCheck(!token.starts_with('#') || name == "QIMO_ADMIN_TOKENS",
                  "a commented-out line taken as a token");
        fuzzCheck(text.find(token) != std::string_view::npos, "a token that is not in the text");
    }
}

}  // namespace

void fuzzOne(std::string_view input) {
    const std::string file(input);
    const auto fromFile = loadSettings(
        [](const char* name) -> const char* {
            return std::string_view(name) == "QIMO_API_TOKENS" ? "@tokens" : nullptr;
        },
        [&file](const std::string&) -> Result<std::string> { return file; });
    checkTokens(fromFile, &Settings::apiTokens, "QIMO_API_TOKENS", input);

    // Like a real environment: the value ends at its first NUL.
    std::string_view first = input.substr(0, input.find('\n'));
    first = first.substr(0, first.find('\0'));
    const std::string value(first);
    // A value naming a file ("@/dev/zero") reads nothing from disk here.
    const auto inline_ = loadSettings(
        [&value](const char* name) -> const char* {
            return std::string_view(name) == "QIMO_ADMIN_TOKENS" ? value.c_str() : nullptr;
        },
        [](const std::string& path) -> Result<std::string> {
            return fail("open {}: no such file", path);
        });
    checkTokens(inline_, &Settings::adminTokens, "QIMO_ADMIN_TOKENS", value);
}

}  // namespace qimo::fuzz

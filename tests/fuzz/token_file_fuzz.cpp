// The bearer-token settings as text: QIMO_API_TOKENS from a file (@FILE, the input is the file)
// and QIMO_ADMIN_TOKENS as a comma-separated value (the input's first line).

#include <string>
#include <string_view>

#include "admin/admin_settings.hpp"
#include "api/api_settings.hpp"
#include "base/error.hpp"
#include "base/setting_values.hpp"
#include "harness.hpp"

namespace qimo::fuzz {

namespace {

bool hasWhiteSpace(std::string_view text) {
    return text.find_first_of(" \t\r\n\v\f") != std::string_view::npos;
}

// The text with every letter and digit moved to the next of its kind ('a' to 'b', 'z' to 'a'):
// the same lines, entries, lengths and white space, other tokens.
std::string masked(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = c == 'z' ? 'a' : static_cast<char>(c + 1);
        else if (c >= 'A' && c <= 'Z')
            c = c == 'Z' ? 'A' : static_cast<char>(c + 1);
        else if (c >= '0' && c <= '9')
            c = c == '9' ? '0' : static_cast<char>(c + 1);
    }
    return out;
}

// `settings` read from `text`, `ofMasked` from masked(text).
template <typename RoomSettings>
void checkTokens(const Result<RoomSettings>& settings, const Result<RoomSettings>& ofMasked,
                 std::vector<std::string> RoomSettings::* tokens, std::string_view name,
                 std::string_view text) {
    if (!settings) {
        const std::string& message = settings.error().text();
        fuzzCheck(message.starts_with(std::string(name) + ":"),
                  "an error that does not name the setting");
        fuzzCheck(!ofMasked.has_value(), "masking the tokens changed the verdict");
        // A value naming a file ("@path") may see its path in the message.
        if (text.starts_with('@')) return;
        // Only the entry is named, never a token: with other tokens of the same shape the message
        // must read the same.
        fuzzCheck(ofMasked.error().text() == message, "an error repeats a token");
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
    const auto fromFile = [](std::string_view text) {
        return loadApiSettings(Environment(
            [](const char* name) -> const char* {
                return std::string_view(name) == "QIMO_API_TOKENS" ? "@tokens" : nullptr;
            },
            [file = std::string(text)](const std::string&) -> Result<std::string> {
                return file;
            }));
    };
    checkTokens(fromFile(input), fromFile(masked(input)), &ApiSettings::tokens, "QIMO_API_TOKENS",
                input);

    // Like a real environment: the value ends at its first NUL. A value naming a file
    // ("@/dev/zero") reads nothing from disk here.
    std::string_view first = input.substr(0, input.find('\n'));
    first = first.substr(0, first.find('\0'));
    const auto inline_ = [](const std::string& value) {
        return loadAdminSettings(Environment(
            [&value](const char* name) -> const char* {
                return std::string_view(name) == "QIMO_ADMIN_TOKENS" ? value.c_str() : nullptr;
            },
            [](const std::string& path) -> Result<std::string> {
                return fail("open {}: no such file", path);
            }));
    };
    checkTokens(inline_(std::string(first)), inline_(masked(first)), &AdminSettings::tokens,
                "QIMO_ADMIN_TOKENS", first);
}

}  // namespace qimo::fuzz

/*
 * Looks up settings through replaceable functions, words the error for a bad value and prints
 * declarations as a table. A lookup falls from the variable to the declared default.
 */
#include "base/setting.hpp"

#include <utility>

#include "base/setting_values.hpp"

namespace qimo {

Environment::Environment(GetEnv getenv, ReadFile readFile)
    : getenv_(std::move(getenv)), readFile_(std::move(readFile)) {}

Environment Environment::empty() {
    // Gives no file reader, so readFile on this environment still goes to the real file system.
    return Environment([](const char*) -> const char* { return nullptr; });
}

const char* Environment::value(const SettingDeclaration& setting) const {
    if (const char* set = getenv_ ? getenv_(setting.name) : nullptr) return set;
    return setting.fallback;
}

Result<std::string> Environment::readFile(const std::string& path) const {
    return readFile_ ? readFile_(path) : readTextFile(path);
}

std::unexpected<Error> unusableSetting(const SettingDeclaration& setting, std::string_view value,
                                       std::string_view expected) {
    // Repeats the value in the message, so it does not suit secrets; loadTokens words its own
    // errors.
    return fail("{}: unusable value \"{}\": expected {}", setting.name, value, expected);
}

std::string settingsReferenceTable(std::span<const SettingDeclaration> declarations) {
    std::string table =
        "| variable | default | range or format the code accepts | meaning |\n"
        "|---|---|---|---|\n";
    for (const SettingDeclaration& setting : declarations) {
        // A fallback of 5 with the note "(seconds)" shows as "`5` (seconds)"; with only a note,
        // the note stands alone.
        std::string shown;
        if (setting.fallback != nullptr) shown = fmt::format("`{}`", setting.fallback);
        if (!setting.defaultNote.empty()) {
            if (!shown.empty()) shown += ' ';
            shown += setting.defaultNote;
        }
        table += fmt::format("| `{}` | {} | {} | {} |\n", setting.name, shown, setting.accepts,
                             setting.meaning);
    }
    return table;
}

}  // namespace qimo

#pragma once

// A setting is one environment variable a room reads once at start. The room declares it here
// (name, default, the values it accepts, what it means), parses it in one place from an
// Environment, and main gathers the rooms' settings; the settings reference is made from the same
// declarations, so what the code accepts and what the reference says cannot part.

#include <cstdlib>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace qimo {

struct SettingDeclaration {
    const char* name = "";
    // The value used when the variable is unset, written as it would be set, and parsed as if it
    // had been; nullptr: none, the room's own "unset" applies (a feature left off).
    const char* fallback = nullptr;
    // How the reference shows the default: after the fallback ("(16 MiB)"), or in its place when
    // there is none ("unset: the public API is open").
    std::string_view defaultNote;
    std::string_view accepts;  // the values the code accepts, as the reference states them
    std::string_view meaning;
};

using GetEnv = std::function<const char*(const char*)>;
using ReadFile = std::function<Result<std::string>(const std::string& path)>;

// The process's environment as the rooms read it: getenv and the reading of "@FILE" values are
// parameters, so a test feeds its own.
class Environment {
  public:
    explicit Environment(GetEnv getenv, ReadFile readFile = {});
    // Nothing set: every setting at its default.
    static Environment empty();

    // The variable's value when it is set (the empty text counts as set), else the declared
    // fallback, else nullptr.
    const char* value(const SettingDeclaration& setting) const;
    // The whole text of a file a setting names.
    Result<std::string> readFile(const std::string& path) const;

  private:
    GetEnv getenv_;
    ReadFile readFile_;
};

// "NAME: unusable value "VALUE": expected EXPECTED", the one line a bad setting stops the start
// with.
std::unexpected<Error> unusableSetting(const SettingDeclaration& setting, std::string_view value,
                                       std::string_view expected);

// A room's settings when nothing is set. The declared defaults are constants: one that does not
// parse is a fault of the room's own code, not of the environment, and ends the process.
template <typename Settings>
Settings settingsWhenUnset(Result<Settings> (*load)(const Environment&)) {
    Result<Settings> settings = load(Environment::empty());
    if (!settings) std::abort();
    return std::move(*settings);
}

// The reference table (Markdown) of the declarations, one row each in their order.
std::string settingsReferenceTable(std::span<const SettingDeclaration> declarations);

}  // namespace qimo

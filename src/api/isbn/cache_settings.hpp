#pragma once

// The settings of the opt-in ISBN cache: how long answers are kept, and how many and how large at
// most.

#include <chrono>
#include <cstddef>
#include <span>

#include "base/error.hpp"
#include "base/setting.hpp"

namespace qimo {

struct IsbnCacheSettings {
    // How long a found book is kept; 0: no cache and no sharing of lookups.
    std::chrono::seconds ttl{0};
    // How long "nothing found" is kept; 0: never.
    std::chrono::seconds negativeTtl{0};
    std::size_t entries = 0;
    std::size_t bytes = 0;

    bool enabled() const { return ttl.count() > 0; }
};

std::span<const SettingDeclaration> isbnCacheSettingDeclarations();

Result<IsbnCacheSettings> loadIsbnCacheSettings(const Environment& env);

}  // namespace qimo

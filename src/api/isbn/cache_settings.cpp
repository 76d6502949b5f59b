#include "api/isbn/cache_settings.hpp"

#include <array>
#include <cstdint>

#include "base/setting_values.hpp"

namespace qimo {

namespace {

constexpr SettingDeclaration kTtl{
    .name = "QIMO_ISBN_CACHE_TTL",
    .fallback = "0",
    .defaultNote = "(cache off)",
    .accepts = "whole seconds, 0 to 2592000 (30 days)",
    .meaning =
        "how long a found book is kept and answered again without a lookup; 0 turns the cache "
        "and the sharing of lookups off. Read [the ISBN cache](isbn-cache.md) first",
};
constexpr SettingDeclaration kNegativeTtl{
    .name = "QIMO_ISBN_CACHE_NEGATIVE_TTL",
    .fallback = "0",
    .defaultNote = "(never)",
    .accepts = "whole seconds, 0 to 2592000",
    .meaning = "how long \"查询失败，没有数据！\" is kept, only with the cache on",
};
constexpr SettingDeclaration kEntries{
    .name = "QIMO_ISBN_CACHE_ENTRIES",
    .fallback = "100000",
    .defaultNote = "",
    .accepts = "1 to 100000000 answers",
    .meaning = "the most answers the cache holds; the one used least recently goes first",
};
constexpr SettingDeclaration kBytes{
    .name = "QIMO_ISBN_CACHE_BYTES",
    .fallback = "100663296",
    .defaultNote = "(96 MiB)",
    .accepts = "1048576 (1 MiB) to 1099511627776 (1 TiB) bytes",
    .meaning =
        "the most bytes the cache holds (each answer counts its ISBN, its body and 240 bytes); "
        "the default holds 100,000 real answers",
};

constexpr std::array kDeclarations{kTtl, kNegativeTtl, kEntries, kBytes};

}  // namespace

std::span<const SettingDeclaration> isbnCacheSettingDeclarations() { return kDeclarations; }

Result<IsbnCacheSettings> loadIsbnCacheSettings(const Environment& env) {
    IsbnCacheSettings s;
    struct Ttl {
        const SettingDeclaration& setting;
        std::chrono::seconds* target;
    };
    for (auto [setting, target] : {Ttl{kTtl, &s.ttl}, Ttl{kNegativeTtl, &s.negativeTtl}}) {
        const char* v = env.value(setting);
        auto seconds = parseUnsigned(v);
        if (!seconds || *seconds > std::uint64_t{30} * 86'400)
            return unusableSetting(setting, v, "a number of seconds from 0 to 2592000");
        *target = std::chrono::seconds(*seconds);
    }
    const char* entriesText = env.value(kEntries);
    auto entries = parseUnsigned(entriesText);
    if (!entries || *entries == 0 || *entries > 100'000'000) {
        return unusableSetting(kEntries, entriesText, "a number of answers from 1 to 100000000");
    }
    s.entries = static_cast<std::size_t>(*entries);
    const char* bytesText = env.value(kBytes);
    auto bytes = parseUnsigned(bytesText);
    if (!bytes || *bytes < (std::uint64_t{1} << 20) || *bytes > (std::uint64_t{1} << 40)) {
        return unusableSetting(kBytes, bytesText,
                               "a number of bytes from 1048576 (1 MiB) to 1099511627776 (1 TiB)");
    }
    s.bytes = static_cast<std::size_t>(*bytes);
    return s;
}

}  // namespace qimo

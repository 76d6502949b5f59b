/*
 * Declares the marketplace settings and reads them from the environment into a
 * MarketplaceSettings. The loader looks up a value through its declaration, checks it and only
 * then stores it, returning an error at the first value it can't use. The defaults come from the
 * same loader, handed to settingsWhenUnset, so there is no second list of default values to keep
 * in step.
 */
#include "upstream/marketplace_settings.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "base/setting_values.hpp"

namespace qimo {

namespace {

constexpr SettingDeclaration kSellerHost{
    .name = "QIMO_SELLER_HOST",
    .fallback = "seller.marketplace.example",
    .defaultNote = "",
    .accepts = "`host` or `host:port` (an IPv6 address in brackets)",
    .meaning = "the seller back office, reached over https: the goods template",
};
constexpr SettingDeclaration kSearchHost{
    .name = "QIMO_SEARCH_HOST",
    .fallback = "search.marketplace.example",
    .defaultNote = "",
    .accepts = "`host` or `host:port`",
    .meaning = "the search service, reached over https: both searches of an ISBN lookup",
};
constexpr SettingDeclaration kItemSiteHost{
    .name = "QIMO_ITEM_SITE_HOST",
    .fallback = "item.marketplace.example",
    .defaultNote = "",
    .accepts = "`host` or `host:port`",
    .meaning = "the item site; only named in the `Referer` of the searches",
};
constexpr SettingDeclaration kShopHost{
    .name = "QIMO_SHOP_HOST",
    .fallback = "shop.marketplace.example",
    .defaultNote = "",
    .accepts = "`host` or `host:port`",
    .meaning = "the shop site: `https://HOST/` is fetched through a proxy to probe it",
};
// The fallback is 16 * 1024 * 1024 = 16777216. The note beside it is separate text, so the two
// have to be changed together.
constexpr SettingDeclaration kMaxResponseBytes{
    .name = "QIMO_MAX_RESPONSE_BYTES",
    .fallback = "16777216",
    .defaultNote = "(16 MiB)",
    .accepts = "a whole number of bytes, 1 or more",
    .meaning =
        "the most one upstream answer may carry, as decoded body (gzip undone) and as headers; "
        "past it the exchange stops at once and fails with `response body larger than N bytes` "
        "(the endpoint answers 500). Without it one hostile peer could fill the memory",
};
// 1024 * 1024 = 1048576. The loader does not compare this limit with QIMO_MAX_RESPONSE_BYTES: a
// response limit of 4096 beside this fallback loads with both numbers as they stand.
constexpr SettingDeclaration kMaxHeaderBytes{
    .name = "QIMO_MAX_HEADER_BYTES",
    .fallback = "1048576",
    .defaultNote = "(1 MiB)",
    .accepts = "a whole number of bytes, 1 or more",
    .meaning =
        "the most the head of one upstream answer (status line and header fields) may hold, and "
        "its trailer; `QIMO_MAX_RESPONSE_BYTES` when that is smaller. Past it the exchange fails "
        "with `response headers larger than N bytes` (or `response trailer ...`). A proxy's "
        "answer to `CONNECT` may hold 64 KiB at most, and a chunk-size line 4,096 bytes; after "
        "five interim (1xx) answers the exchange fails",
};

constexpr SettingDeclaration kIsbnSearches{
    .name = "QIMO_ISBN_SEARCHES",
    .fallback = "parallel",
    .defaultNote = "",
    .accepts = "`parallel` or `sequential`",
    .meaning =
        "how an ISBN lookup makes its two searches through the chosen proxy: both at once, each "
        "on a connection of its own (the answer comes about one exchange sooner), or the listing "
        "search after the library search (one connection through the proxy at a time, for a "
        "proxy vendor that limits connections per account). The answers are the same "
        "([ISBN searches](operations.md#isbn-searches))",
};

// The array holds copies of the declarations and is what marketplaceSettingDeclarations() hands
// out. The loader doesn't walk it, so a new setting needs an entry here and a read of its own
// there.
constexpr std::array kDeclarations{kSellerHost,       kSearchHost,     kItemSiteHost, kShopHost,
                                   kMaxResponseBytes, kMaxHeaderBytes, kIsbnSearches};

}  // namespace

// The span views an array with static storage, so callers may keep it as long as the program runs.
std::span<const SettingDeclaration> marketplaceSettingDeclarations() { return kDeclarations; }

Result<MarketplaceSettings> loadMarketplaceSettings(const Environment& env) {
    MarketplaceSettings s;
    // Ties a declaration to the field its value goes into, so the four hosts share one check.
    struct Host {
        const SettingDeclaration& setting;
        std::string* target;
    };
    // The binding copies a Host, but its reference and pointer still lead to the declaration and
    // to s. List order decides which error is seen: with both the seller and search hosts
    // malformed, only the seller's is reported.
    for (auto [setting, target] :
         {Host{kSellerHost, &s.sellerHost}, Host{kSearchHost, &s.searchHost},
          Host{kItemSiteHost, &s.itemSiteHost}, Host{kShopHost, &s.shopHost}}) {
        const char* v = env.value(setting);
        if (!isHostPort(v)) return unusableSetting(setting, v, "host or host:port");
        *target = v;
    }
    for (auto [setting, target] : {std::pair{&kMaxResponseBytes, &s.maxResponseBytes},
                                   std::pair{&kMaxHeaderBytes, &s.maxHeaderBytes}}) {
        const char* limit = env.value(*setting);
        auto bytes = parseUnsigned(limit);
        // Text that doesn't parse and a parsed 0 are refused alike, which makes 1 the smallest
        // limit that loads.
        if (!bytes || *bytes == 0)
            return unusableSetting(*setting, limit, "a positive number of bytes");
        *target = *bytes;
    }
    // Held as a string_view so that the comparisons below look at the characters and not at
    // pointers. The match is exact: "Parallel" is refused.
    const std::string_view searches = env.value(kIsbnSearches);
    if (searches != "parallel" && searches != "sequential")
        return unusableSetting(kIsbnSearches, searches, "parallel or sequential");
    // Only the two accepted words get this far, so anything other than "parallel" is "sequential"
    // here. A third mode would need both the check above and this choice extended.
    s.isbnSearches = searches == "parallel" ? IsbnSearches::parallel : IsbnSearches::sequential;
    return s;
}

MarketplaceSettings defaultMarketplaceSettings() {
    return settingsWhenUnset(loadMarketplaceSettings);
}

}  // namespace qimo

#include "client/target_url.hpp"

#include <charconv>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/query.hpp"

namespace qimo {

namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// One part of a parsed URL, or "" when it is absent.
std::string part(CURLU* url, CURLUPart which, unsigned int flags = 0) {
    char* value = nullptr;
    if (curl_url_get(url, which, &value, flags) != CURLUE_OK || value == nullptr) return {};
    std::string out(value);
    curl_free(value);
    return out;
}

// A URL that did not parse, without anything between "://" and an "@" of its authority.
std::string urlWithoutUserInfo(std::string_view text) {
    auto schemeEnd = text.find("://");
    if (schemeEnd == std::string_view::npos) return std::string(text);
    std::size_t authorityStart = schemeEnd + 3;
    std::size_t authorityEnd = text.find_first_of("/?#", authorityStart);
    auto at = text.substr(0, authorityEnd).rfind('@');
    if (at == std::string_view::npos || at < authorityStart) return std::string(text);
    return fmt::format("{}{}", text.substr(0, authorityStart), text.substr(at + 1));
}

}  // namespace

bool TargetUrl::sameOrigin(const TargetUrl& other) const {
    return scheme == other.scheme && port == other.port &&
           curl_strequal(host.c_str(), other.host.c_str()) != 0;
}

Result<TargetUrl> parseTargetUrl(std::string_view text, bool reencodeQueryString) {
    UrlHandle url(curl_url());
    if (!url) return fail("parse \"{}\": out of memory", urlWithoutUserInfo(text));
    // The path goes out as written: no "." or ".." folding.
    CURLUcode rc =
        curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), CURLU_PATH_AS_IS);
    if (rc != CURLUE_OK) {
        return fail("parse \"{}\": {}", urlWithoutUserInfo(text), curl_url_strerror(rc));
    }

    // libcurl reads "https:///x" as host "x"; a URL without a host is refused here.
    auto schemeEnd = text.find("://");
    if (schemeEnd != std::string_view::npos && text.substr(schemeEnd + 3).starts_with('/')) {
        return fail("parse \"{}\": missing host", urlWithoutUserInfo(text));
    }

    TargetUrl target;
    target.scheme = part(url.get(), CURLUPART_SCHEME);
    if (target.scheme != "http" && target.scheme != "https") {
        return fail("unsupported protocol scheme \"{}\"", target.scheme);
    }
    target.host = part(url.get(), CURLUPART_HOST);
    std::string port = part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), target.port);
    if (ec != std::errc{} || end != port.data() + port.size()) {
        target.port = target.isHttps() ? 443 : 80;
    }
    // libcurl takes ":0" as a port; nothing listens there, so such a URL is refused like a bad one.
    if (target.port == 0) return fail("parse \"{}\": port 0", urlWithoutUserInfo(text));

    // The query is put back by hand: curl_url_set would turn "%2C" into "%2c".
    std::string query = part(url.get(), CURLUPART_QUERY);
    if (reencodeQueryString) query = reencodeQuery(query);
    std::string suffix = query.empty() ? std::string() : "?" + query;
    curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
    curl_url_set(url.get(), CURLUPART_QUERY, nullptr, 0);
    std::string base = part(url.get(), CURLUPART_URL);

    curl_url_set(url.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(url.get(), CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(url.get(), CURLUPART_OPTIONS, nullptr, 0);
    std::string shownBase = part(url.get(), CURLUPART_URL);
    if (base.empty() || shownBase.empty()) {
        return fail("parse \"{}\": out of memory", urlWithoutUserInfo(text));
    }
    target.url = base + suffix;
    target.shown = shownBase + suffix;
    return target;
}

}  // namespace qimo

#pragma once

// The cookies one exchange collects from its responses' Set-Cookie headers and sends on its
// later hops, with the browser's rules: a cookie goes back only to hosts and paths it was set
// for, a Domain attribute must cover the host that set it and may not be a public suffix
// ("com", "co.uk": libpsl's list), and a Secure cookie goes only over https. Nothing outlives the
// exchange: a jar is made with it and dropped with it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/target_url.hpp"

namespace qimo {

class CookieJar {
  public:
    using Clock = std::chrono::system_clock;

    // Keeps what one Set-Cookie value of a response from `from` says. A malformed value, or one
    // whose Domain does not cover from's host, is ignored. A cookie already expired (Max-Age <= 0,
    // an Expires in the past) removes the kept cookie of the same name, domain and path.
    void take(const TargetUrl& from, std::string_view setCookieValue,
              Clock::time_point now = Clock::now());

    // "a=1; b=2": the cookies for a request to `to`, longer paths first, then in the order they
    // were set; "" when none.
    std::string cookieHeader(const TargetUrl& to, Clock::time_point now = Clock::now()) const;

    std::size_t size() const { return cookies_.size(); }

  private:
    struct Cookie {
        std::string name;
        std::string value;
        std::string domain;  // lower case, without a leading dot
        bool hostOnly = true;
        std::string path;
        bool secure = false;
        std::optional<Clock::time_point> expires;
        std::uint64_t order = 0;  // when it was first set, for the order of equal paths
    };
    std::vector<Cookie> cookies_;
    std::uint64_t nextOrder_ = 0;
};

}  // namespace qimo

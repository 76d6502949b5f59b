#pragma once

// What a hop that ended without a response reads as: its error list, built from what the hop
// recorded, libcurl's result and where the exchange was connecting (the texts themselves are in
// exchange_errors.hpp).

#include <chrono>
#include <optional>

#include <curl/curl.h>

#include "base/error.hpp"
#include "client/easy_handle.hpp"
#include "client/hop.hpp"
#include "client/proxy_address.hpp"
#include "client/target_url.hpp"

namespace qimo {

struct FailedHop {
    CURL* easy;
    const Hop& hop;
    const HopEnd& end;  // a timeout, or libcurl's failure
    const TargetUrl& target;
    const std::optional<ProxyAddress>& proxy;
    std::chrono::milliseconds timeout;
};

ErrorList hopFailure(const FailedHop& failed);

}  // namespace qimo

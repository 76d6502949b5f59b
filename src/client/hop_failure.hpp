#pragma once

// What a hop that ended without an answer reads as: its error list, built from what the hop
// learnt and where it was connecting (the texts themselves are in exchange_errors.hpp).

#include <chrono>
#include <optional>

#include "base/error.hpp"
#include "client/hop.hpp"
#include "client/proxy_address.hpp"
#include "client/target_url.hpp"

namespace qimo {

struct FailedHop {
    const HopResult& hop;
    const TargetUrl& target;
    const std::optional<ProxyAddress>& proxy;
    std::chrono::milliseconds timeout;
};

ErrorList hopFailure(const FailedHop& failed);

}  // namespace qimo

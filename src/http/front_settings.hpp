#pragma once

// The settings the public port's front reads: where it listens, its time limits, its connection
// cap and how long the drain lets requests in flight run.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.hpp"
#include "base/setting.hpp"
#include "http/server_config.hpp"

namespace qimo {

struct FrontSettings {
    std::uint16_t port = 0;
    // The bind address (an IP address); empty: every interface.
    std::string listenAddr;
    FrontLimits limits;
    // Client connections kept open at once; 0: derived from the open-file limit at start (the
    // open-file plan also refuses a cap the limit cannot hold).
    std::size_t maxConnections = 0;
    std::chrono::seconds shutdownGrace{0};
};

std::span<const SettingDeclaration> frontSettingDeclarations();

Result<FrontSettings> loadFrontSettings(const Environment& env);

}  // namespace qimo

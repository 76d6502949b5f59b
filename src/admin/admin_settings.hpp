#pragma once

// The settings the admin side reads: where its listener binds, and the tokens it then requires.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "admin/listener.hpp"
#include "base/error.hpp"
#include "base/setting.hpp"

namespace qimo {

struct AdminSettings {
    // None: the admin listener is off.
    std::optional<ListenAddress> address;
    // When not empty, the admin listener requires one of these; needed for a non-loopback address.
    std::vector<std::string> tokens;
    // How often the status page's history samples the metrics.
    std::chrono::seconds historyInterval{5};
};

std::span<const SettingDeclaration> adminSettingDeclarations();

Result<AdminSettings> loadAdminSettings(const Environment& env);

// QIMO_ADMIN_ADDR's value: "127.0.0.1:8990", "[::1]:8990", "localhost:8990" (a name is refused
// when the listener starts); the error is the setting's unusable-value line.
Result<ListenAddress> parseListenAddress(std::string_view text);

}  // namespace qimo

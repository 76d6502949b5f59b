#pragma once

// Maps the client's "proxyType" to the proxy source that builds a probed proxy address.

#include <string>

#include "base/error.hpp"
#include "base/settings.hpp"

namespace qimo {

inline constexpr const char* TAIL_PROXY = "TAIL_PROXY";
inline constexpr const char* CALF_ELEPHANT_PROXY = "CALF_ELEPHANT_PROXY";

Result<std::string> proxyTypeManager(const Settings& settings, const std::string& proxyType,
                                     const std::string& username, const std::string& password,
                                     const std::string& machineCode);

}  // namespace qimo

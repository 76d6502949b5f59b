#pragma once

// The setting the log reads: its form.

#include <span>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/setting.hpp"

namespace qimo {

std::span<const SettingDeclaration> logSettingDeclarations();

// QIMO_LOG_FORMAT: "text" or "json".
Result<LogFormat> loadLogFormat(const Environment& env);

}  // namespace qimo

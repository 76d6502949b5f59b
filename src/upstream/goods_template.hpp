#pragma once

// The seller back office's template fields of one item: one upstream exchange and the judgement
// of its answer.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/settings.hpp"

namespace qimo {

// The marketplace's whole answer object when its "status" is the number 1.
Result<Json> outGetGoodsTplMsgLinux(const Settings& settings, const std::string& token,
                                    const std::string& itemId, const std::string& proxy);

// The proxy address with the password of its user-info replaced by "xxxxx", for log lines.
std::string maskProxyPassword(std::string_view proxy);

}  // namespace qimo

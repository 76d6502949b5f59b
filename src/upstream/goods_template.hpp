#pragma once

// The seller back office's template fields of one item: one upstream exchange and the judgement
// of its answer.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/settings.hpp"

namespace qimo {

// The marketplace's whole answer object when its "status" is the number 1.
boost::asio::awaitable<Result<Json>> outGetGoodsTplMsgLinux(const Settings& settings,
                                                            std::string token, std::string itemId,
                                                            std::string proxy);

// The proxy address with the password of its user-info replaced by "xxxxx", for log lines.
std::string maskProxyPassword(std::string_view proxy);

}  // namespace qimo

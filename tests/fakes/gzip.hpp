#pragma once

// Internal to the fakes: gzip framing for scripted bodies.

#include <string>
#include <string_view>

namespace qimo::fakes::detail {

// The gzip member (RFC 1952) holding data; aborts on a zlib failure, which only a bug can cause.
std::string gzipCompress(std::string_view data);

}  // namespace qimo::fakes::detail

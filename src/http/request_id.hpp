#pragma once

// Every request's id: the one the client sent in X-Request-Id when it is a sane token, so a
// caller can follow its own request through our log, or a new random one.

#include <string>
#include <string_view>

namespace qimo {

inline constexpr std::size_t kMaxRequestIdLength = 128;

// 1 to 128 characters of [A-Za-z0-9._-]: nothing that could break a log line or a header.
bool isSaneRequestId(std::string_view id);

// 32 lower-case hexadecimal digits, from a generator of the calling thread's own (no lock).
std::string newRequestId();

// The client's id when it is sane, else a new one.
std::string requestIdFor(std::string_view sent);

}  // namespace qimo

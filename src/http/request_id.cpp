/*
 * Keeps a client's id only if its length and every byte pass the check, and otherwise draws a
 * random one whose digits pass the same check.
 */
#include "http/request_id.hpp"

#include <random>

namespace qimo {

bool isSaneRequestId(std::string_view id) {
    if (id.empty() || id.size() > kMaxRequestIdLength) return false;
    for (char c : id) {
        // Explicit ranges keep the test independent of the locale and refuse every byte of a
        // multi-byte UTF-8 character.
        const bool sane = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!sane) return false;
    }
    return true;
}

std::string newRequestId() {
    // Ids tell requests apart; they guard nothing, so a fast generator seeded once per thread does.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id(32, '0');
    for (std::size_t half = 0; half < 2; ++half) {
        std::uint64_t bits = engine();
        // Lowest four bits first: a draw ending in 0x2F starts its half with "f2".
        for (std::size_t i = 0; i < 16; ++i, bits >>= 4) id[half * 16 + i] = kHex[bits & 0xF];
    }
    return id;
}

std::string requestIdFor(std::string_view sent) {
    return isSaneRequestId(sent) ? std::string(sent) : newRequestId();
}

}  // namespace qimo

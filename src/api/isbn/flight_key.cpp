#include "api/isbn/flight_key.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>

namespace qimo {

std::optional<std::string> isbnFlightKey(std::span<const std::string_view> values) {
    // Fetched once: looking the algorithm up in the provider on every call is the slow part.
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (sha256 == nullptr) return std::nullopt;
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                          &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), sha256, nullptr) != 1) return std::nullopt;
    for (std::string_view value : values) {
        // Eight bytes of length, least significant first: the same on every machine.
        std::array<unsigned char, 8> length{};
        std::uint64_t size = value.size();
        for (unsigned char& byte : length) {
            byte = static_cast<unsigned char>(size & 0xff);
            size >>= 8;
        }
        if (EVP_DigestUpdate(context.get(), length.data(), length.size()) != 1 ||
            EVP_DigestUpdate(context.get(), value.data(), value.size()) != 1) {
            return std::nullopt;
        }
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digestLength = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &digestLength) != 1) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(digest.data()), digestLength);
}

}  // namespace qimo

#pragma once

// Certificate chains that verified lately, so that a peer met again is not verified from scratch.
// A full verification builds the chain against the trust store and checks every signature in it:
// about a tenth of the CPU of a whole exchange, spent again for the same few peers every time.
//
// A chain is the same only when the name or address it was checked for and every byte of every
// certificate the peer sent are the same. An entry lasts while every certificate of the verified
// chain (the trust anchor included) is within its validity, and at most `lifetime` after it was
// verified. Only successes are kept: a chain that failed is verified again, and fails with its
// reason, every time. The handshake's own signature, the peer proving that it holds the key of
// its certificate, is checked by TLS on every connection whatever this holds.

#include <chrono>
#include <cstddef>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>

#include <openssl/types.h>

namespace qimo {

class VerifiedChains {
  public:
    static constexpr std::size_t kDefaultCapacity = 64;
    static constexpr std::chrono::seconds kDefaultLifetime{600};

    explicit VerifiedChains(std::size_t capacity = kDefaultCapacity,
                            std::chrono::seconds lifetime = kDefaultLifetime);

    // Whether the chain named by key verified before and is still good at now.
    bool holds(const std::string& key, std::time_t now);

    // Keeps a chain that verified at now and is valid from validFrom to validUntil (the latest
    // start and the earliest end of its certificates' validity). When full, the entry that
    // would end first makes room.
    void remember(std::string key, std::time_t now, std::time_t validFrom, std::time_t validUntil);

    std::size_t size();

  private:
    struct Entry {
        std::time_t validFrom;
        std::time_t validUntil;  // already cut to the lifetime
    };

    std::mutex mutex_;
    std::size_t capacity_;
    std::chrono::seconds lifetime_;
    std::unordered_map<std::string, Entry> entries_;
};

// The cache's key for the chain a connection is verifying: what it is checked for (the host name
// or the address) and the DER of every certificate the peer sent, in order, each after its length.
std::string verifiedChainKey(X509_STORE_CTX* store);

// Makes every connection of context verify its peer's chain through chains: a chain held there
// is taken as verified, any other is verified in full and, when it verifies, remembered. chains
// must outlive the context.
void verifyThroughCache(SSL_CTX* context, VerifiedChains& chains);

}  // namespace qimo

/*
 * Remembers certificate chains that passed verification, so that a later handshake with the same
 * peer name and certificates can skip the work. verifyThroughCache installs verifyChain as
 * OpenSSL's callback; it builds a key, asks holds, and on a miss runs the full verification and
 * passes a success to remember with the chain's validity window. A failure is not stored, so that
 * chain is judged again next time. One mutex guards the entries, so handshakes on several threads
 * can share a cache.
 */
#include "client/verified_chains.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace qimo {

namespace {

// OpenSSL reads a null time as the current time, hence the check for null. The fields are in UTC,
// so timegm converts them where mktime would apply the local zone.
std::optional<std::time_t> asTime(const ASN1_TIME* time) {
    std::tm out{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &out) != 1) return std::nullopt;
    return timegm(&out);
}

// False when the certificate cannot be written out: its chain is then not kept.
bool appendCertificate(std::string& key, X509* certificate) {
    const int length = i2d_X509(certificate, nullptr);
    if (length <= 0) return false;
    const auto size = static_cast<std::uint32_t>(length);
    key.append(reinterpret_cast<const char*>(&size), sizeof size);
    // Kept as an offset because resize may move the buffer. i2d_X509 advances the pointer it is
    // given, so it gets a local one.
    const std::size_t at = key.size();
    key.resize(at + size);
    auto* out = reinterpret_cast<unsigned char*>(key.data() + at);
    return i2d_X509(certificate, &out) == length;
}

int verifyChain(X509_STORE_CTX* store, void* argument) {
    auto& chains = *static_cast<VerifiedChains*>(argument);
    std::string key = verifiedChainKey(store);
    // OpenSSL judges validity at the current time unless told otherwise; so does the cache.
    const std::time_t now = std::time(nullptr);
    if (!key.empty() && chains.holds(key, now)) return 1;

    const int verified = X509_verify_cert(store);
    if (verified != 1 || key.empty()) return verified;
    // Starts as the widest window, and each certificate narrows it: 100 to 900 and 200 to 500
    // leave 200 to 500.
    std::time_t validFrom = std::numeric_limits<std::time_t>::min();
    std::time_t validUntil = std::numeric_limits<std::time_t>::max();
    // This is the chain as built, including the anchor, which the peer may not have sent, so the
    // anchor's expiry counts too.
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(store);
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        X509* certificate = sk_X509_value(chain, i);
        const auto from = asTime(X509_get0_notBefore(certificate));
        const auto until = asTime(X509_get0_notAfter(certificate));
        if (!from || !until) return verified;  // a time it cannot read: not kept
        validFrom = std::max(validFrom, *from);
        validUntil = std::min(validUntil, *until);
    }
    chains.remember(std::move(key), now, validFrom, validUntil);
    return verified;
}

}  // namespace

// The capacity is at least 1: with 0, remember would look for an entry to evict in an empty map
// and erase its end iterator.
VerifiedChains::VerifiedChains(std::size_t capacity, std::chrono::seconds lifetime)
    : capacity_(std::max<std::size_t>(1, capacity)), lifetime_(lifetime) {}

bool VerifiedChains::holds(const std::string& key, std::time_t now) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(key);
    if (found == entries_.end()) return false;
    // The end is exclusive: an entry that ends at 500 is held at 499 and dropped at 500. A hit
    // does not extend it.
    if (now < found->second.validFrom || now >= found->second.validUntil) {
        entries_.erase(found);
        return false;
    }
    return true;
}

void VerifiedChains::remember(std::string key, std::time_t now, std::time_t validFrom,
                              std::time_t validUntil) {
    // With now 1000 and a lifetime of 300, a chain valid until 5000 is kept until 1300, and one
    // valid until 1200 until 1200.
    const std::time_t end = std::min(validUntil, now + static_cast<std::time_t>(lifetime_.count()));
    if (now < validFrom || now >= end) return;
    std::lock_guard lock(mutex_);
    // A full cache gives up the entry that ends soonest; a key already present is replaced without
    // evicting another.
    if (entries_.size() >= capacity_ && !entries_.contains(key)) {
        const auto first = std::ranges::min_element(
            entries_, {}, [](const auto& entry) { return entry.second.validUntil; });
        entries_.erase(first);
    }
    entries_.insert_or_assign(std::move(key), Entry{validFrom, end});
}

std::size_t VerifiedChains::size() {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// An empty key means the chain must not be cached, and verifyChain then neither looks it up nor
// stores it.
std::string verifiedChainKey(X509_STORE_CTX* store) {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store);
    std::string key;
    if (const char* host = X509_VERIFY_PARAM_get0_host(param, 0); host != nullptr) {
        key = "host ";
        key += host;
    } else if (char* address = X509_VERIFY_PARAM_get1_ip_asc(param); address != nullptr) {
        key = "address ";
        key += address;
        OPENSSL_free(address);
    } else {
        return {};  // checked for nothing in particular: not a chain this cache speaks for
    }
    key += '\0';
    // The peer's certificate first, then everything it sent (which starts with it again).
    if (!appendCertificate(key, X509_STORE_CTX_get0_cert(store))) return {};
    STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store);
    for (int i = 0; i < sk_X509_num(sent); ++i) {
        if (!appendCertificate(key, sk_X509_value(sent, i))) return {};
    }
    return key;
}

// The context keeps a pointer to chains, which must outlive it and its connections. The key does
// not cover the trust store, so contexts sharing a cache must trust the same certificates.
void verifyThroughCache(SSL_CTX* context, VerifiedChains& chains) {
    SSL_CTX_set_cert_verify_callback(context, verifyChain, &chains);
}

}  // namespace qimo

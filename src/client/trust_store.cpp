#include "client/trust_store.hpp"

#include <array>
#include <cstdlib>
#include <mutex>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "base/log.hpp"

namespace qimo {

namespace {

constexpr SettingDeclaration kCertFile{
    .name = "SSL_CERT_FILE",
    .fallback = nullptr,
    .defaultNote = "the system store (OpenSSL's default locations)",
    .accepts = "a CA bundle file",
    .meaning = "what verifies the upstream peers' TLS certificates; read once at start",
};
constexpr SettingDeclaration kCertDir{
    .name = "SSL_CERT_DIR",
    .fallback = nullptr,
    .defaultNote = "the system store (OpenSSL's default locations)",
    .accepts = "a hashed CA directory",
    .meaning = "as `SSL_CERT_FILE`; either or both",
};

constexpr std::array kDeclarations{kCertFile, kCertDir};

// Read once, when the store is built before any thread exists.
const char* nonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): see above
    return (value != nullptr && *value != '\0') ? value : nullptr;
}

X509_STORE* buildStore() {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) {
        logLine("[ERROR] trust store: out of memory");
        std::abort();
    }
    const char* file = nonEmptyEnv(kCertFile.name);
    const char* dir = nonEmptyEnv(kCertDir.name);
    if (file == nullptr && dir == nullptr) {
        if (X509_STORE_set_default_paths(store) != 1) {
            logLine(
                "[WARN] trust store: OpenSSL default certificate locations could not be loaded");
        }
    } else {
        if (file != nullptr && X509_STORE_load_file(store, file) != 1) {
            logf("[WARN] trust store: SSL_CERT_FILE {} could not be loaded", file);
        }
        if (dir != nullptr && X509_STORE_load_path(store, dir) != 1) {
            logf("[WARN] trust store: SSL_CERT_DIR {} could not be used", dir);
        }
    }
    ERR_clear_error();
    // Chains end at the first trusted certificate, and an intermediate in the store is trusted
    // as an anchor, as verification always did here.
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return store;
}

}  // namespace

X509_STORE* sharedTrustStore() {
    static std::once_flag once;
    static X509_STORE* store = nullptr;
    std::call_once(once, [] { store = buildStore(); });
    return store;
}

void useSharedTrustStore(SSL_CTX* context) { SSL_CTX_set1_cert_store(context, sharedTrustStore()); }

std::span<const SettingDeclaration> trustStoreSettingDeclarations() { return kDeclarations; }

}  // namespace qimo

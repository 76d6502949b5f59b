/*
 * Reads the trust store's two settings from the environment, either as they stand or with the
 * bundle file checked by parsing it. The checked form hands the parsed store on inside the
 * settings, so the work of the check is reused.
 */
#include "client/trust_store_settings.hpp"

#include <array>
#include <string_view>

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

namespace qimo {

namespace {

constexpr SettingDeclaration kCertFile{
    .name = "SSL_CERT_FILE",
    .fallback = nullptr,
    .defaultNote = "the system store (OpenSSL's default locations)",
    .accepts = "a CA bundle file holding at least one PEM certificate",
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

// The bundle parsed into a store of its own; null when it yields no certificate.
std::shared_ptr<X509_STORE> loadedFile(const std::string& file) {
    // X509_STORE_free accepts null, so a failed allocation needs no special case.
    std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
    const bool loaded = store && X509_STORE_load_file(store.get(), file.c_str()) == 1;
    // Errors left in this thread's queue could be mistaken for those of a later, unrelated OpenSSL
    // call.
    ERR_clear_error();
    return loaded ? store : nullptr;
}

}  // namespace

std::span<const SettingDeclaration> trustStoreSettingDeclarations() { return kDeclarations; }

TrustStoreSettings trustStoreSettingsAsSet(const Environment& env) {
    TrustStoreSettings s;
    if (const char* file = env.value(kCertFile)) s.certFile = file;
    if (const char* dir = env.value(kCertDir)) s.certDir = dir;
    return s;
}

Result<TrustStoreSettings> loadTrustStoreSettings(const Environment& env) {
    TrustStoreSettings s = trustStoreSettingsAsSet(env);
    // With no file there is nothing to parse: a directory on its own is returned unchecked, with
    // checkedFile null.
    if (s.certFile.empty()) return s;
    s.checkedFile = loadedFile(s.certFile);
    if (!s.checkedFile) {
        return unusableSetting(kCertFile, s.certFile, "a CA bundle file holding a PEM certificate");
    }
    return s;
}

}  // namespace qimo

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

// Parses the bundle into a scratch store: what the shared store will do with it at start.
bool yieldsCertificates(const std::string& file) {
    X509_STORE* scratch = X509_STORE_new();
    const bool loaded = scratch != nullptr && X509_STORE_load_file(scratch, file.c_str()) == 1;
    X509_STORE_free(scratch);
    ERR_clear_error();
    return loaded;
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
    if (!s.certFile.empty() && !yieldsCertificates(s.certFile)) {
        return unusableSetting(kCertFile, s.certFile, "a CA bundle file holding a PEM certificate");
    }
    return s;
}

}  // namespace qimo

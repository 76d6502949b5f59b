#pragma once

// The settings the trust store reads: the CA bundle and directory that verify upstream TLS.

#include <memory>
#include <span>
#include <string>

#include <openssl/types.h>

#include "base/error.hpp"
#include "base/setting.hpp"

namespace qimo {

struct TrustStoreSettings {
    std::string certFile;  // empty: not set
    std::string certDir;   // empty: not set
    // The file's certificates as the check parsed them, which the shared store starts from
    // instead of parsing the bundle a second time. Null when unchecked or no file is set.
    std::shared_ptr<X509_STORE> checkedFile;
    // Neither set: OpenSSL's default locations.
    bool systemDefault() const { return certFile.empty() && certDir.empty(); }
};

std::span<const SettingDeclaration> trustStoreSettingDeclarations();

// SSL_CERT_FILE and SSL_CERT_DIR (empty counts as unset). A file that yields no certificate
// (missing, unreadable, not PEM) is unusable: the start stops rather than every exchange failing
// its verification later.
Result<TrustStoreSettings> loadTrustStoreSettings(const Environment& env);
// The same values unchecked, for a store built without main's settings (a test, a bench).
TrustStoreSettings trustStoreSettingsAsSet(const Environment& env);

}  // namespace qimo

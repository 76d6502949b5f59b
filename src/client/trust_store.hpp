#pragma once

// The certificates that verify upstream TLS, parsed once per process. Parsing a full CA bundle
// costs tens of milliseconds; doing it per exchange would dominate a short exchange's cost.

#include <span>

#include <openssl/types.h>

#include "base/setting.hpp"

namespace qimo {

// Built on first use (thread-safe) from SSL_CERT_FILE and/or SSL_CERT_DIR when either is set,
// otherwise from OpenSSL's default locations. Never null; the process keeps it for its lifetime.
X509_STORE* sharedTrustStore();

// Hands the shared store to a fresh SSL_CTX (takes a reference; the context keeps no copy).
void useSharedTrustStore(SSL_CTX* context);

// SSL_CERT_FILE and SSL_CERT_DIR, for the settings reference: the store reads them itself.
std::span<const SettingDeclaration> trustStoreSettingDeclarations();

}  // namespace qimo

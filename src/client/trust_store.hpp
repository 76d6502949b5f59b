#pragma once

// The certificates that verify upstream TLS, parsed once per process. Parsing a full CA bundle
// costs tens of milliseconds; doing it per exchange would dominate a short exchange's cost.

#include <openssl/types.h>

namespace qimo {

// Built on first use (thread-safe) from SSL_CERT_FILE and/or SSL_CERT_DIR when either is set,
// otherwise from OpenSSL's default locations. Never null; the process keeps it for its lifetime.
X509_STORE* sharedTrustStore();

// Hands the shared store to a fresh SSL_CTX (takes a reference; the context keeps no copy).
void useSharedTrustStore(SSL_CTX* context);

}  // namespace qimo

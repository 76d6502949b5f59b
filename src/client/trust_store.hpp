#pragma once

// The certificates that verify upstream TLS, parsed once per process. Parsing a full CA bundle
// costs tens of milliseconds; doing it per exchange would dominate a short exchange's cost.

#include <openssl/types.h>

#include "client/trust_store_settings.hpp"

namespace qimo {

// Builds the shared store from the settings main read (before any thread exists). Once built,
// later calls change nothing.
void initTrustStore(const TrustStoreSettings& settings);

// The shared store, never null; the process keeps it for its lifetime. A process that did not
// call initTrustStore (a test, a bench) gets one built on first use (thread-safe) from the same
// settings read from its environment then, a bundle that fails to load only warned about.
X509_STORE* sharedTrustStore();

// Hands the shared store to a fresh SSL_CTX (takes a reference; the context keeps no copy).
void useSharedTrustStore(SSL_CTX* context);

}  // namespace qimo

#include "client/trust_store.hpp"

#include <cstdlib>
#include <mutex>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "base/log.hpp"

namespace qimo {

namespace {

X509_STORE* buildStore(const TrustStoreSettings& settings) {
    // A bundle the settings already parsed is taken as it is, not parsed again.
    X509_STORE* store = settings.checkedFile ? settings.checkedFile.get() : X509_STORE_new();
    if (store != nullptr && settings.checkedFile) X509_STORE_up_ref(store);
    if (store == nullptr) {
        logLine(LogLevel::error, "trust store: out of memory");
        std::abort();
    }
    const std::string& file = settings.certFile;
    const std::string& dir = settings.certDir;
    if (settings.systemDefault()) {
        if (X509_STORE_set_default_paths(store) != 1) {
            logLine(LogLevel::warn,
                    "trust store: OpenSSL default certificate locations could not be loaded");
        }
    } else {
        if (!file.empty() && !settings.checkedFile &&
            X509_STORE_load_file(store, file.c_str()) != 1) {
            logf(LogLevel::warn, "trust store: SSL_CERT_FILE {} could not be loaded", file);
        }
        if (!dir.empty() && X509_STORE_load_path(store, dir.c_str()) != 1) {
            logf(LogLevel::warn, "trust store: SSL_CERT_DIR {} could not be used", dir);
        }
    }
    ERR_clear_error();
    // Chains end at the first trusted certificate, and an intermediate in the store is trusted
    // as an anchor, as verification always did here.
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return store;
}

struct SharedStore {
    std::once_flag once;
    X509_STORE* store = nullptr;
};

SharedStore& sharedStore() {
    static SharedStore shared;
    return shared;
}

}  // namespace

void initTrustStore(const TrustStoreSettings& settings) {
    SharedStore& shared = sharedStore();
    std::call_once(shared.once, [&] { shared.store = buildStore(settings); });
}

X509_STORE* sharedTrustStore() {
    SharedStore& shared = sharedStore();
    std::call_once(shared.once, [&] {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): read once, under the once flag.
        const Environment env([](const char* name) { return std::getenv(name); });
        shared.store = buildStore(trustStoreSettingsAsSet(env));
    });
    return shared.store;
}

void useSharedTrustStore(SSL_CTX* context) { SSL_CTX_set1_cert_store(context, sharedTrustStore()); }

}  // namespace qimo

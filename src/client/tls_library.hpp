#pragma once

// The OpenSSL library context a TLS client context fetches its algorithms from: every algorithm
// of OpenSSL's default provider, but only the decoders that read a public key from a certificate.
//
// OpenSSL 3.0 reads the key of every certificate a peer sends by building a decoder chain from
// scratch: it makes an object for each decoder and each key manager the library context offers and
// tries every pair, about a third of the CPU of a whole exchange. The TLS client needs none of
// the other decoders (PEM, private keys, MSBLOB, PVK...), so a context that offers only the
// SubjectPublicKeyInfo ones reads the same keys, the same way, for a fraction of the cost. The
// algorithms themselves are the default provider's, unchanged: a provider of ours stands in front
// of it and passes every call through, leaving decoders out of what it lists.

#include <openssl/types.h>

namespace qimo {

class TlsLibrary {
  public:
    // Throws std::runtime_error when OpenSSL cannot load its default provider.
    TlsLibrary();
    ~TlsLibrary();
    TlsLibrary(const TlsLibrary&) = delete;
    TlsLibrary& operator=(const TlsLibrary&) = delete;

    // What SSL_CTX_new_ex takes; valid for this object's lifetime.
    OSSL_LIB_CTX* context() const { return context_; }

  private:
    void release();

    OSSL_LIB_CTX* inner_ = nullptr;  // holds the default provider
    OSSL_PROVIDER* default_ = nullptr;
    OSSL_LIB_CTX* context_ = nullptr;  // holds ours, in front of it
    OSSL_PROVIDER* front_ = nullptr;
};

}  // namespace qimo

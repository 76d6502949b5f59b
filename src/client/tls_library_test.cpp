#include "client/tls_library.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace qimo {
namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

Key rsaKey(const char* type) {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* key = nullptr;
    if (context != nullptr && EVP_PKEY_keygen_init(context) == 1 &&
        EVP_PKEY_CTX_set_rsa_keygen_bits(context, 2048) == 1) {
        EVP_PKEY_generate(context, &key);
    }
    EVP_PKEY_CTX_free(context);
    return Key(key);
}

// A self-signed certificate for key, as DER, made in OpenSSL's default library context.
std::vector<unsigned char> selfSigned(EVP_PKEY* key, const EVP_MD* digest) {
    Certificate certificate(X509_new());
    X509_set_version(certificate.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("peer"), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(certificate.get()));
    X509_set_pubkey(certificate.get(), key);
    EXPECT_GT(X509_sign(certificate.get(), key, digest), 0);
    const int length = i2d_X509(certificate.get(), nullptr);
    std::vector<unsigned char> der(static_cast<std::size_t>(length));
    unsigned char* out = der.data();
    i2d_X509(certificate.get(), &out);
    return der;
}

// Every kind of key a peer's certificate may hold is read in the TLS library context, the same
// key as written, and its signature checks there.
TEST(TlsLibrary, ReadsTheKeyOfEveryKindOfCertificate) {
    TlsLibrary library;
    struct Case {
        const char* name;
        Key key;
        const EVP_MD* digest;
    };
    Case cases[] = {
        {"EC P-256", Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")), EVP_sha256()},
        {"EC P-384", Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384")), EVP_sha384()},
        {"RSA", rsaKey("RSA"), EVP_sha256()},
        {"RSA-PSS", rsaKey("RSA-PSS"), EVP_sha256()},
        {"Ed25519", Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")), nullptr},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.key, nullptr);
        const std::vector<unsigned char> der = selfSigned(c.key.get(), c.digest);
        Certificate read(X509_new_ex(library.context(), nullptr));
        const unsigned char* in = der.data();
        X509* target = read.get();
        ASSERT_NE(d2i_X509(&target, &in, static_cast<long>(der.size())), nullptr);
        EVP_PKEY* key = X509_get0_pubkey(read.get());
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(EVP_PKEY_eq(key, c.key.get()), 1);
        EXPECT_EQ(X509_verify(read.get(), key), 1);
    }
}

// What the context leaves out: a private key in PEM is not read there (it is in the default
// context, so the difference is the context's own).
TEST(TlsLibrary, OffersNoDecoderBeyondCertificateKeys) {
    TlsLibrary library;
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    ASSERT_NE(key, nullptr);
    BIO* pem = BIO_new(BIO_s_mem());
    ASSERT_EQ(PEM_write_bio_PrivateKey(pem, key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    char* data = nullptr;
    const long length = BIO_get_mem_data(pem, &data);
    const std::string text(data, static_cast<std::size_t>(length));
    BIO_free(pem);

    const auto readIn = [&text](OSSL_LIB_CTX* context) {
        EVP_PKEY* out = nullptr;
        OSSL_DECODER_CTX* decoder = OSSL_DECODER_CTX_new_for_pkey(
            &out, "PEM", nullptr, "EC", EVP_PKEY_KEYPAIR, context, nullptr);
        const auto* in = reinterpret_cast<const unsigned char*>(text.data());
        std::size_t left = text.size();
        const bool read = decoder != nullptr && OSSL_DECODER_from_data(decoder, &in, &left) == 1;
        OSSL_DECODER_CTX_free(decoder);
        EVP_PKEY_free(out);
        return read;
    };
    EXPECT_TRUE(readIn(nullptr));
    EXPECT_FALSE(readIn(library.context()));
}

}  // namespace
}  // namespace qimo

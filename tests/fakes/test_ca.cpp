// A throwaway certificate authority made at run time, so no key material lives in the repository
// and no certificate in it can expire.

#include "fakes/fakes.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace qimo::fakes {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CertFree {
    void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
    // Frees a whole BIO chain; for the file BIOs below this also flushes and closes the file.
    void operator()(BIO* p) const { BIO_free_all(p); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Setting up test fixtures cannot fail in a sane environment; stop loudly if it does.
[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "fakes: test CA: %s failed\n", what);
    ERR_print_errors_fp(stderr);
    std::abort();
}

// OpenSSL calls signal failure with 0 or, in some cases, a negative number, so anything below 1
// aborts.
void check(int ok, const char* what) {
    if (ok <= 0) die(what);
}

Key newKey() {
    Key key(EVP_EC_gen("P-256"));
    if (!key) die("EC key generation");
    return key;
}

// Builds the extension from OpenSSL's text syntax, as in its config files. The context supplies
// cert as subject and issuer as the source for identifiers, so both must already hold the fields
// the value refers to.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) die(value);
    // -1 appends at the end. X509_add_ext stores a copy, so ext is freed here whatever the
    // outcome.
    const int ok = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    check(ok, "X509_add_ext");
}

// An unsigned certificate for key named commonName, with its key identifiers; issuer == nullptr
// makes it self-issued. Valid from a day before now for ten years, or, expired, for the day
// before yesterday only.
Cert newCert(EVP_PKEY* key, const char* commonName, X509* issuer, bool expired = false) {
    Cert cert(X509_new());
    if (!cert) die("X509_new");
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    check(X509_set_version(cert.get(), 2), "X509_set_version");

    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial), "RAND_bytes");
    serial[0] &= 0x7f;  // keep it positive
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    if (bn == nullptr || BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) == nullptr) {
        die("serial number");
    }
    BN_free(bn);

    // A day of slack before now absorbs clock differences; ten years covers any test run.
    const long notBefore = expired ? -2L * 24 * 3600 : -24L * 3600;
    // Offsets are seconds from now: expired gives -172800 to -86400, a window that closed a day
    // ago; otherwise it runs from -86400 to 315360000.
    const long notAfter = expired ? -24L * 3600 : 10L * 365 * 24 * 3600;
    if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBefore) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfter) == nullptr) {
        die("validity");
    }
    // Must come before the extensions: the subject key identifier "hash" is computed from this
    // public key.
    check(X509_set_pubkey(cert.get(), key), "X509_set_pubkey");

    // Points into the certificate, so the entries added below change its subject directly.
    X509_NAME* name = X509_get_subject_name(cert.get());
    check(
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("qimo tests"), -1, -1, 0),
        "subject O");
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0),
          "subject CN");
    // Read only after the subject is complete, because a self-issued certificate copies its own
    // subject as issuer.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)), "X509_set_issuer_name");

    // This order matters when self-issued: "keyid:always" copies the signer's subject key
    // identifier, here the one just added, and fails if there is none.
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    return cert;
}

constexpr const char* kServerNames =
    "DNS:localhost,IP:127.0.0.1,IP:127.0.0.2,IP:127.0.0.3,IP:127.0.0.4,IP:127.0.0.5,"
    "IP:127.0.0.6,IP:127.0.0.7,IP:127.0.0.8,IP:127.0.0.9,IP:::1";

void addServerExtensions(X509* cert, X509* signer) {
    addExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(cert, signer, NID_ext_key_usage, "serverAuth");
    addExtension(cert, signer, NID_subject_alt_name, kServerNames);
}

// Writes the certificates in the given order; a chain file needs the server's own first, then its
// issuer.
void writeCerts(const std::string& path, std::initializer_list<X509*> certs) {
    Bio bio(BIO_new_file(path.c_str(), "w"));
    if (!bio) die(path.c_str());
    for (X509* c : certs) check(PEM_write_bio_X509(bio.get(), c), "PEM_write_bio_X509");
}

// No cipher and no passphrase: the PEM is unencrypted, so a server can load it unprompted.
void writeKey(const std::string& path, EVP_PKEY* key) {
    Bio bio(BIO_new_file(path.c_str(), "w"));
    if (!bio) die(path.c_str());
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr),
          "PEM_write_bio_PrivateKey");
}

// Set by testCa and makeTestCa for removeFiles, which as an atexit handler takes no arguments.
const TestCa* made = nullptr;
std::string madeDir;

// The files only matter while the process runs; leave no key material behind in /tmp.
void removeFiles() {
    if (made == nullptr) return;
    for (const std::string* f :
         {&made->caFile, &made->certFile, &made->keyFile, &made->untrustedCertFile,
          &made->untrustedKeyFile, &made->expiredCertFile, &made->expiredKeyFile}) {
        std::remove(f->c_str());
    }
    // Removes a directory only once it is empty, so it follows the files; a file newly written by
    // makeTestCa must join the list above.
    std::remove(madeDir.c_str());
}

TestCa makeTestCa() {
    char dirTemplate[] = "/tmp/qimo-test-ca-XXXXXX";
    if (::mkdtemp(dirTemplate) == nullptr) die("mkdtemp");
    const std::string dir = dirTemplate;

    Key caKey = newKey();
    Cert caCert = newCert(caKey.get(), "qimo test CA", nullptr);
    addExtension(caCert.get(), caCert.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(caCert.get(), caCert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // Signing comes last for each certificate, since the signature covers the fields and
    // extensions set before it.
    check(X509_sign(caCert.get(), caKey.get(), EVP_sha256()), "X509_sign CA");

    Key serverKey = newKey();
    Cert serverCert = newCert(serverKey.get(), "localhost", caCert.get());
    addServerExtensions(serverCert.get(), caCert.get());
    check(X509_sign(serverCert.get(), caKey.get(), EVP_sha256()), "X509_sign server");

    // Has the same names as the server certificate but signs itself, so a client trusting the CA
    // rejects it for its issuer alone.
    Key strayKey = newKey();
    Cert strayCert = newCert(strayKey.get(), "localhost", nullptr);
    addServerExtensions(strayCert.get(), strayCert.get());
    check(X509_sign(strayCert.get(), strayKey.get(), EVP_sha256()), "X509_sign untrusted");

    // Correct names and issuer, so the dates are the single reason to reject it.
    Key expiredKey = newKey();
    Cert expiredCert = newCert(expiredKey.get(), "localhost", caCert.get(), true);
    addServerExtensions(expiredCert.get(), caCert.get());
    check(X509_sign(expiredCert.get(), caKey.get(), EVP_sha256()), "X509_sign expired");

    TestCa ca;
    ca.caFile = dir + "/ca.pem";
    ca.certFile = dir + "/server.pem";
    ca.keyFile = dir + "/server-key.pem";
    ca.untrustedCertFile = dir + "/untrusted.pem";
    ca.untrustedKeyFile = dir + "/untrusted-key.pem";
    writeCerts(ca.caFile, {caCert.get()});
    writeCerts(ca.certFile, {serverCert.get(), caCert.get()});
    writeKey(ca.keyFile, serverKey.get());
    writeCerts(ca.untrustedCertFile, {strayCert.get()});
    writeKey(ca.untrustedKeyFile, strayKey.get());
    ca.expiredCertFile = dir + "/expired.pem";
    ca.expiredKeyFile = dir + "/expired-key.pem";
    writeCerts(ca.expiredCertFile, {expiredCert.get(), caCert.get()});
    writeKey(ca.expiredKeyFile, expiredKey.get());

    // Every TLS client of the process (and any child it starts) now trusts this CA only.
    ::setenv("SSL_CERT_FILE", ca.caFile.c_str(), 1);
    madeDir = dir;
    return ca;
}

}  // namespace

const TestCa& testCa() {
    // A function-local static gives the once-only, thread-safe creation.
    static const TestCa ca = makeTestCa();
    // Registered after ca is complete: exit runs handlers and static destructors in reverse order,
    // so removeFiles still finds ca alive.
    static const bool cleanupRegistered = [] {
        made = &ca;
        std::atexit(removeFiles);
        return true;
    }();
    (void)cleanupRegistered;
    return ca;
}

}  // namespace qimo::fakes

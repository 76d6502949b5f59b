/*
 * Tests the checked loading of the trust store settings against made-up environments: nothing set,
 * a usable bundle, and files that yield no certificate. Each test goes through loadWith, so the
 * process's real environment plays no part.
 */
#include "client/trust_store_settings.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "fakes/fakes.hpp"

namespace qimo {
namespace {

// The lambda owns the map, so the pointers it returns stay valid while the Environment exists,
// which is until the load has returned.
Result<TrustStoreSettings> loadWith(std::map<std::string, std::string> vars) {
    return loadTrustStoreSettings(
        Environment([vars = std::move(vars)](const char* name) -> const char* {
            auto it = vars.find(name);
            return it == vars.end() ? nullptr : it->second.c_str();
        }));
}

TEST(TrustStoreSettings, UnsetOrEmptyMeansTheSystemStore) {
    for (const auto& vars :
         {std::map<std::string, std::string>{},
          std::map<std::string, std::string>{{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}}}) {
        Result<TrustStoreSettings> s = loadWith(vars);
        ASSERT_TRUE(s) << s.error().text();
        EXPECT_TRUE(s->systemDefault());
    }
}

TEST(TrustStoreSettings, ABundleWithACertificateIsKept) {
    const std::string& ca = fakes::testCa().caFile;
    // The directory is carried through without being checked, so its contents do not matter here.
    Result<TrustStoreSettings> s = loadWith({{"SSL_CERT_FILE", ca}, {"SSL_CERT_DIR", "/etc/ssl"}});
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->certFile, ca);
    EXPECT_EQ(s->certDir, "/etc/ssl");
    EXPECT_FALSE(s->systemDefault());
}

// Missing, empty, a directory, or text that holds no PEM certificate: each stops the start with
// the line every unusable setting gives.
TEST(TrustStoreSettings, AFileThatYieldsNoCertificateIsUnusable) {
    const std::string notPem = ::testing::TempDir() + "qimo_not_a_bundle.txt";
    // The PEM header is there but the body does not decode, so finding the marker alone is not
    // enough to pass. The temporary stream closes at the end of the statement, so the text is on
    // disk before the load.
    std::ofstream(notPem) << "-----BEGIN CERTIFICATE-----\nnot base64 at all\n";
    for (const std::string& file : {std::string("/nonexistent/qimo-ca.pem"),
                                    std::string("/dev/null"), ::testing::TempDir(), notPem}) {
        Result<TrustStoreSettings> s = loadWith({{"SSL_CERT_FILE", file}});
        ASSERT_FALSE(s) << file;
        EXPECT_EQ(s.error().text(), "SSL_CERT_FILE: unusable value \"" + file +
                                        "\": expected a CA bundle file holding a PEM certificate");
    }
    std::remove(notPem.c_str());
}

}  // namespace
}  // namespace qimo

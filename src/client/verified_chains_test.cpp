#include "client/verified_chains.hpp"

#include <ctime>
#include <string>

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "fakes/fakes.hpp"

namespace qimo {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using fakes::FakeHttpServer;

TEST(VerifiedChains, HoldsAChainOnlyWithinItsValidityAndLifetime) {
    constexpr std::time_t kNow = 1'800'000'000;
    struct Case {
        const char* name;
        std::time_t validFrom;
        std::time_t validUntil;
        std::time_t askedAt;
        bool held;
    };
    const Case cases[] = {
        {"within everything", kNow - 100, kNow + 100'000, kNow + 10, true},
        {"past the chain's earliest end", kNow - 100, kNow + 50, kNow + 50, false},
        {"past the lifetime", kNow - 100, kNow + 100'000, kNow + 600, false},
        {"the clock went back before its start", kNow - 100, kNow + 100'000, kNow - 101, false},
        {"not valid yet when verified", kNow + 1, kNow + 100'000, kNow + 2, false},
        {"expired when verified", kNow - 100, kNow, kNow, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VerifiedChains chains(4, std::chrono::seconds(600));
        chains.remember("chain", kNow, c.validFrom, c.validUntil);
        EXPECT_EQ(chains.holds("chain", c.askedAt), c.held);
        EXPECT_FALSE(chains.holds("another chain", kNow + 1));
    }
}

TEST(VerifiedChains, WhenFullTheEntryEndingFirstMakesRoom) {
    constexpr std::time_t kNow = 1'800'000'000;
    VerifiedChains chains(2, std::chrono::seconds(600));
    chains.remember("ends late", kNow, kNow - 1, kNow + 500);
    chains.remember("ends soon", kNow, kNow - 1, kNow + 100);
    chains.remember("new", kNow, kNow - 1, kNow + 300);
    EXPECT_EQ(chains.size(), 2u);
    EXPECT_TRUE(chains.holds("ends late", kNow + 1));
    EXPECT_TRUE(chains.holds("new", kNow + 1));
    EXPECT_FALSE(chains.holds("ends soon", kNow + 1));
}

// A client context of its own with the cache in front of its verification, and a blocking
// handshake with a fake server: whether the chain verified, and why not.
class CachedClient {
  public:
    explicit CachedClient(VerifiedChains& chains) : context_(ssl::context::tls_client) {
        context_.load_verify_file(fakes::testCa().caFile);
        context_.set_verify_mode(ssl::verify_peer);
        verifyThroughCache(context_.native_handle(), chains);
    }

    // From now on no certificate is trusted: only a chain the cache holds still verifies.
    void forgetTrustAnchors() {
        SSL_CTX_set_cert_store(context_.native_handle(), X509_STORE_new());
    }

    // X509_V_OK when the handshake with the server at address, checked for checkedFor, verified.
    long handshake(const std::string& address, std::uint16_t port, const std::string& checkedFor) {
        asio::io_context io;
        ssl::stream<asio::ip::tcp::socket> stream(io, context_);
        stream.next_layer().connect({asio::ip::make_address(address), port});
        X509_VERIFY_PARAM* param = SSL_get0_param(stream.native_handle());
        X509_VERIFY_PARAM_set1_ip_asc(param, checkedFor.c_str());
        boost::system::error_code error;
        stream.handshake(ssl::stream_base::client, error);
        const long result = SSL_get_verify_result(stream.native_handle());
        // A handshake that failed with the chain verified failed for another reason.
        if (error && result == X509_V_OK) return X509_V_ERR_UNSPECIFIED;
        return result;
    }

  private:
    ssl::context context_;
};

TEST(VerifiedChains, AChainMetAgainForTheSameAddressNeedsNoTrustStoreButAnyOtherDoes) {
    using Certificate = FakeHttpServer::Options::Certificate;
    FakeHttpServer server;
    FakeHttpServer expired(FakeHttpServer::Options{.certificate = Certificate::expired});
    VerifiedChains chains;
    CachedClient client(chains);

    EXPECT_EQ(client.handshake("127.0.0.1", server.port(), "127.0.0.1"), X509_V_OK);
    EXPECT_EQ(chains.size(), 1u);
    // Failures are not kept: checked for an address the certificate does not name, and expired.
    EXPECT_EQ(client.handshake("127.0.0.1", server.port(), "127.0.0.10"),
              X509_V_ERR_IP_ADDRESS_MISMATCH);
    EXPECT_EQ(client.handshake("127.0.0.1", expired.port(), "127.0.0.1"),
              X509_V_ERR_CERT_HAS_EXPIRED);
    EXPECT_EQ(chains.size(), 1u);

    client.forgetTrustAnchors();
    EXPECT_EQ(client.handshake("127.0.0.1", server.port(), "127.0.0.1"), X509_V_OK);
    // The same chain for another address that it names was never verified for that address.
    EXPECT_NE(client.handshake("127.0.0.1", server.port(), "127.0.0.2"), X509_V_OK);
    EXPECT_NE(client.handshake("127.0.0.1", expired.port(), "127.0.0.1"), X509_V_OK);
}

TEST(VerifiedChains, AChainPastItsLifetimeIsVerifiedAgain) {
    FakeHttpServer server;
    VerifiedChains chains(VerifiedChains::kDefaultCapacity, std::chrono::seconds(0));
    CachedClient client(chains);
    EXPECT_EQ(client.handshake("127.0.0.1", server.port(), "127.0.0.1"), X509_V_OK);
    client.forgetTrustAnchors();
    EXPECT_EQ(client.handshake("127.0.0.1", server.port(), "127.0.0.1"),
              X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN);  // the server sends its CA too
}

}  // namespace
}  // namespace qimo

/*
 * Builds the message for a failed certificate check from OpenSSL's verify result and the chain the
 * peer sent. certificateFailureReason starts with OpenSSL's own text and, for a validity period or
 * a name mismatch, adds a detail: periodReason looks for the certificate outside its period,
 * certificateNames lists what the peer's own certificate covers. Whenever a detail cannot be
 * worked out it stays empty, and OpenSSL's text stands alone.
 */
#include "client/certificate_failure.hpp"

#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <boost/asio/ip/address.hpp>

namespace qimo {

namespace {

// "2026-12-18T09:00:00Z", as Go writes a certificate's times.
std::string rfc3339(const std::tm& time) { return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", time); }

// Gives nullopt for a missing time or one OpenSSL cannot convert, so callers never format a
// half-filled tm.
std::optional<std::tm> asTm(const ASN1_TIME* time) {
    std::tm out{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &out) != 1) return std::nullopt;
    return out;
}

std::string addressText(const ASN1_OCTET_STRING* bytes) {
    const unsigned char* data = ASN1_STRING_get0_data(bytes);
    const int length = ASN1_STRING_length(bytes);
    if (length == 4) {
        boost::asio::ip::address_v4::bytes_type v4;
        std::copy(data, data + 4, v4.begin());
        return boost::asio::ip::address_v4(v4).to_string();
    }
    if (length == 16) {
        boost::asio::ip::address_v6::bytes_type v6;
        std::copy(data, data + 16, v6.begin());
        return boost::asio::ip::address_v6(v6).to_string();
    }
    // An address of any other length still gets an entry, so the list of names does not silently
    // shrink.
    return "?";
}

// The certificate of the chain whose validity the time falls outside: the first one from the
// leaf up whose period does not hold now.
X509* outOfPeriod(SSL* connection, bool expired, std::time_t now) {
    // The chain is borrowed from the connection, and so is the certificate returned from it:
    // neither may be freed here or used after the connection lets go of them. It holds what the
    // peer sent, so an expired root known only from the local trust store is not found.
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(connection);
    for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
        X509* certificate = sk_X509_value(chain, i);
        const ASN1_TIME* bound =
            expired ? X509_get0_notAfter(certificate) : X509_get0_notBefore(certificate);
        const int order = X509_cmp_time(bound, &now);
        // X509_cmp_time returns 0 on error, which must not count as a match. Otherwise it is
        // negative when the bound is at or before now, and positive when it is later: an end at
        // 08:00 checked at 09:00 gives a negative order, hence expired.
        if (order != 0 && (expired ? order < 0 : order > 0)) return certificate;
    }
    return nullptr;
}

std::string periodReason(SSL* connection, long verifyResult, std::time_t now) {
    const bool expired = verifyResult == X509_V_ERR_CERT_HAS_EXPIRED;
    X509* certificate = outOfPeriod(connection, expired, now);
    std::tm nowTm{};
    gmtime_r(&now, &nowTm);
    const std::optional<std::tm> bound =
        certificate == nullptr
            ? std::nullopt
            : asTm(expired ? X509_get0_notAfter(certificate) : X509_get0_notBefore(certificate));
    // Empty when no sent certificate is out of its period at now, or when its bound cannot be
    // converted; the caller then leaves the detail out.
    if (!bound) return "";
    return fmt::format("current time {} is {} {}", rfc3339(nowTm), expired ? "after" : "before",
                       rfc3339(*bound));
}

}  // namespace

std::string certificateNames(X509* certificate) {
    std::vector<std::string> names;
    using Names = std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)>;
    // The decoded list is a fresh allocation that the unique_ptr frees; it is null when the
    // certificate has no such extension, and the loop is then skipped.
    const Names alternatives(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(
                                 certificate, NID_subject_alt_name, nullptr, nullptr)),
                             &GENERAL_NAMES_free);
    for (int i = 0; alternatives && i < sk_GENERAL_NAME_num(alternatives.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(alternatives.get(), i);
        if (name->type == GEN_DNS) {
            const ASN1_IA5STRING* dns = name->d.dNSName;
            // The entries belong to the decoded list, so their bytes are copied, by stated length
            // rather than up to a terminator.
            names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                               static_cast<std::size_t>(ASN1_STRING_length(dns)));
        } else if (name->type == GEN_IPADD) {
            names.push_back(addressText(name->d.iPAddress));
        }
    }
    // The test is on the names collected, so a certificate whose alternatives are all of other
    // kinds, such as e-mail addresses, also falls back to its common name.
    if (names.empty()) {
        char common[256] = {};
        const int length = X509_NAME_get_text_by_NID(X509_get_subject_name(certificate),
                                                     NID_commonName, common, sizeof common);
        // The length is -1 when there is no common name, and names then stays empty. A longer name
        // is cut to the 255 bytes that fit before the terminator.
        if (length > 0) names.emplace_back(common, static_cast<std::size_t>(length));
    }
    return fmt::format("{}", fmt::join(names, ", "));
}

std::string certificateFailureReason(SSL* connection, long verifyResult, std::string_view host,
                                     std::chrono::system_clock::time_point now) {
    const std::string reason = X509_verify_cert_error_string(verifyResult);
    std::string detail;
    switch (verifyResult) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
            detail =
                periodReason(connection, verifyResult, std::chrono::system_clock::to_time_t(now));
            break;
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH: {
            // A chain that failed is not the session's peer yet; its first is the peer's own.
            STACK_OF(X509)* chain = SSL_get_peer_cert_chain(connection);
            // Without a chain there are no names to show, and detail stays empty.
            if (chain == nullptr || sk_X509_num(chain) == 0) break;
            const std::string names = certificateNames(sk_X509_value(chain, 0));
            detail = names.empty()
                         ? fmt::format(
                               "certificate is not valid for any names, but wanted to "
                               "match {}",
                               host)
                         : fmt::format("certificate is valid for {}, not {}", names, host);
            break;
        }
        default:
            break;
    }
    return detail.empty() ? reason : fmt::format("{}: {}", reason, detail);
}

}  // namespace qimo

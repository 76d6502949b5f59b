#pragma once

// Why a peer's certificate did not verify, in words an operator can act on: OpenSSL's reason,
// then what it was checked against ("certificate has expired: current time 2026-12-18T09:00:00Z
// is after 2026-12-01T00:00:00Z", "hostname mismatch: certificate is valid for a.example,
// 10.0.0.1, not b.example").

#include <chrono>
#include <string>
#include <string_view>

#include <openssl/types.h>

namespace qimo {

// verifyResult: SSL_get_verify_result of the connection; host: the name or address it was
// checked for. now: the time the chain was judged at.
std::string certificateFailureReason(SSL* connection, long verifyResult, std::string_view host,
                                     std::chrono::system_clock::time_point now);

// The names a certificate is valid for: its subject alternative names (DNS names and addresses),
// or its common name when it has none. Comma and space between them.
std::string certificateNames(X509* certificate);

}  // namespace qimo

#pragma once

// The system's own lookup of a name (getaddrinfo: nsswitch, /etc/hosts, /etc/resolv.conf), made on
// the calling thread, and what its failures mean to an exchange.

#include <cstdint>
#include <string>

#include "client/name_resolver.hpp"

namespace qimo {

// Blocks until the system's resolver answers (or its own timeouts from resolv.conf pass).
LookupResult systemNameLookup(const std::string& host, std::uint16_t port);

// A getaddrinfo error (and errno, for EAI_SYSTEM) as the exchange reports it.
LookupFailure lookupFailureOfGaiError(int gaiError, int systemError);

}  // namespace qimo

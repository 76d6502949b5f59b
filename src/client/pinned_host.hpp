#pragma once

// A name an exchange must not look up: connecting to host at port, it dials these addresses,
// so that an address checked before the exchange is the one it connects to.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace qimo {

struct PinnedHost {
    std::string host;  // a name; compared without regard to ASCII case
    std::uint16_t port = 0;
    std::vector<boost::asio::ip::address> addresses;  // dialled in this order

    bool operator==(const PinnedHost&) const = default;
};

}  // namespace qimo

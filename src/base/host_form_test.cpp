#include "base/host_form.hpp"

#include <gtest/gtest.h>

namespace qimo {
namespace {

TEST(HostForm, BracketsOnlyAnIpv6LiteralAndOnlyInAnAuthority) {
    struct Case {
        const char* kept;       // as the code keeps a host
        const char* authority;  // as an authority writes it
    };
    const Case cases[] = {
        {"::1", "[::1]"},
        {"fe80::1%eth0", "[fe80::1%eth0]"},
        {"::ffff:127.0.0.1", "[::ffff:127.0.0.1]"},
        {"127.0.0.1", "127.0.0.1"},
        {"seller.example", "seller.example"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hostInAuthority(c.kept), c.authority) << c.kept;
        EXPECT_EQ(hostWithoutBrackets(c.authority), c.kept) << c.authority;
        EXPECT_EQ(hostWithoutBrackets(c.kept), c.kept) << "already without: " << c.kept;
    }
    // Only a whole pair comes off.
    for (const char* text : {"[::1", "::1]", "[", "]"}) {
        EXPECT_EQ(hostWithoutBrackets(text), text) << text;
    }
    EXPECT_EQ(hostWithoutBrackets("[]"), "");
}

}  // namespace
}  // namespace qimo

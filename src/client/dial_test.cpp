#include "client/dial.hpp"

#include <gtest/gtest.h>

namespace qimo {
namespace {

using namespace std::chrono_literals;

TEST(Dial, EachAddressGetsAFairShareOfWhatIsLeft) {
    struct Case {
        std::chrono::steady_clock::duration left;
        std::size_t remaining;
        std::chrono::steady_clock::duration share;
    };
    for (const Case& c : {
             Case{30s, 1, 30s},  // the last address takes what is left
             Case{30s, 2, 15s},  // two: half each
             Case{30s, 3, 10s},
             Case{10s, 100, 2s},  // many: two seconds each, the later ones what remains
             Case{3s, 4, 2s}, Case{1500ms, 4, 1500ms},  // less than two seconds left: all of it
         }) {
        EXPECT_EQ(addressShare(c.left, c.remaining), c.share)
            << std::chrono::duration_cast<std::chrono::milliseconds>(c.left).count() << " ms, "
            << c.remaining << " addresses";
    }
}

}  // namespace
}  // namespace qimo

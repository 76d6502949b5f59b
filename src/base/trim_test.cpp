#include "base/trim.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace qimo {
namespace {

struct TrimCase {
    std::string text;
    std::string spaces;
    std::string trimmed;
};

void PrintTo(const TrimCase& c, std::ostream* os) {
    *os << '"' << c.text << "\" / \"" << c.spaces << '"';
}

class TrimSpace : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimSpace, CutsOnlyTheGivenBytesAtBothEnds) {
    EXPECT_EQ(trimSpace(GetParam().text, GetParam().spaces), GetParam().trimmed);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TrimSpace,
    ::testing::Values(TrimCase{"", std::string(kAsciiSpace), ""},
                      TrimCase{" \t\n\v\f\r", std::string(kAsciiSpace), ""},
                      TrimCase{"\r\n 1.2.3.4:80 \t\n", std::string(kAsciiSpace), "1.2.3.4:80"},
                      // Space inside the text stays.
                      TrimCase{"  a \n b  ", std::string(kAsciiSpace), "a \n b"},
                      // Only the bytes asked for go: CR and VT stay for a blank-and-tab trim.
                      TrimCase{"\t a=b \r", " \t", "a=b \r"}, TrimCase{"\v x \t", " \t", "\v x"},
                      // A non-ASCII space (U+3000) is not ASCII white space.
                      TrimCase{"\u3000x\u3000", std::string(kAsciiSpace), "\u3000x\u3000"}));

TEST(TrimSpaceView, PointsIntoTheOriginalText) {
    const std::string text = "  inner  ";
    const std::string_view trimmed = trimSpace(text);
    EXPECT_EQ(trimmed.data(), text.data() + 2);
    EXPECT_EQ(trimmed.size(), 5u);
}

TEST(TrimSpaceView, DefaultIsAsciiWhiteSpace) { EXPECT_EQ(trimSpace("\f\vhost\n"), "host"); }

}  // namespace
}  // namespace qimo

/*
 * Pins down that the case helpers work on bytes. The table runs each text through both the
 * lowering and the comparison, and the prefix test covers a full match, an empty prefix and a text
 * too short.
 */
#include "base/ascii_case.hpp"

#include <gtest/gtest.h>

namespace qimo {
namespace {

// Only A to Z fold; every other byte, UTF-8 included, stays as it is whatever the locale.
TEST(AsciiCase, FoldsOnlyAsciiLetters) {
    struct Case {
        const char* text;
        const char* lowered;
    };
    // The characters @ [ ` { sit just outside A to Z and a to z, so a range check off by one fails
    // here.
    const Case cases[] = {
        {"HTTP://Seller.EXAMPLE", "http://seller.example"},
        {"azAZ09@[`{", "azaz09@[`{"},
        {"ÉCOLE İ", "École İ"},
        {"\xC0\xDE", "\xC0\xDE"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(asciiLowered(c.text), c.lowered) << c.text;
        EXPECT_TRUE(equalsAsciiNoCase(c.text, c.lowered)) << c.text;
    }
    // In UTF-8 these differ in their second byte, 0x89 against 0xA9, which no ASCII fold joins.
    EXPECT_FALSE(equalsAsciiNoCase("É", "é"));
    EXPECT_FALSE(equalsAsciiNoCase("ab", "abc"));
}

TEST(AsciiCase, StartsWithALowerCasePrefix) {
    EXPECT_TRUE(startsWithAsciiNoCase("HTTPS://h/x", "https://"));
    EXPECT_TRUE(startsWithAsciiNoCase("http://", "http://"));
    EXPECT_TRUE(startsWithAsciiNoCase("x", ""));
    // One byte shorter than the prefix, so it must not match.
    EXPECT_FALSE(startsWithAsciiNoCase("http:/", "http://"));
    EXPECT_FALSE(startsWithAsciiNoCase("ftp://h", "http://"));
}

}  // namespace
}  // namespace qimo

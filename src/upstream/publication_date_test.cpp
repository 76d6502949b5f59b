/*
 * Pins down how free-form date texts become the Unix time of midnight in China. Three tables feed
 * one parameterised test that calls the one-argument overload, so those rows also depend on the
 * zone found by name. The remaining tests build their inputs in code: white space at both ends,
 * the fixed offset chosen by passing a null zone, and inputs of a megabyte or more. Refused text
 * is expected to give 0 throughout.
 */
#include "upstream/publication_date.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qimo {
namespace {

struct DateCase {
    std::string input;
    // Zero marks a refused text. It cannot be confused with a date here, because midnight of
    // 1970-01-01 in China is -28800 and the next midnight is 57600.
    std::int64_t expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DateCase. Without it a failing row would be shown as raw bytes instead of its text.
void PrintTo(const DateCase& c, std::ostream* os) { *os << '"' << c.input << '"'; }

class PublicationDate : public ::testing::TestWithParam<DateCase> {};

// The 1988 summer-time rows and the 1900 row need the zone's history. With the fixed offset alone,
// "1988-06-01" would give 581097600 instead of 581094000.
TEST_P(PublicationDate, GivesMidnightInChinaTime) {
    EXPECT_EQ(validateDateFormat(GetParam().input), GetParam().expected);
}

// The reference table of accepted and refused forms.
INSTANTIATE_TEST_SUITE_P(
    ReferenceTable, PublicationDate,
    ::testing::Values(DateCase{"2019", 1546272000}, DateCase{"2019.5", 1556640000},
                      DateCase{"2019/5/8", 1557244800}, DateCase{" 2019-05-08 10:30 ", 1557244800},
                      DateCase{"2019-5-8abc", 1557244800}, DateCase{"1988-06-01", 581094000},
                      DateCase{"1969-12-31", -115200}, DateCase{"2019-13", 0},
                      DateCase{"2019-0", 0}, DateCase{"2019-02-30", 0}, DateCase{"20190508", 0},
                      DateCase{"2019年5月", 0}, DateCase{"", 0}));

// Separators, blanks and digits.
INSTANTIATE_TEST_SUITE_P(
    Text, PublicationDate,
    ::testing::Values(
        DateCase{"２０１９", 0},  // full-width digits are not digits
        DateCase{"２０１９-05-08", 0},
        DateCase{"2019\t05\n08", 1557244800},         // blanks inside act as separators
        DateCase{"2019 /\t5 ,\r\n\f_8", 1557244800},  // a mixed run collapses to one "-"
        DateCase{"2019\\5\\8", 1557244800},
        DateCase{"2019\v05\v08", 0},  // vertical tab is trimmed at the ends but no separator
        DateCase{"\v2019\v", 1546272000},
        DateCase{"\xE3\x80\x80\xC2\xA0"
                 "2019-05-08\xE2\x80\xA8\xC2\x85",
                 1557244800},
        DateCase{"2019-05", 1556640000},
        DateCase{"2019-5-123", 1557590400},  // two day digits taken, the rest dropped
        DateCase{"2019-123-5", 0}, DateCase{"2019-5-", 0}, DateCase{"2019--5-8", 0},
        DateCase{"12019-05-08", 0}, DateCase{"x2019-05-08", 0}, DateCase{"2019-00-08", 0},
        DateCase{"2019-05-00", 0}, DateCase{"2019-05-32", 0}, DateCase{"   ", 0}));

// Calendar and zone history.
INSTANTIATE_TEST_SUITE_P(
    Calendar, PublicationDate,
    ::testing::Values(DateCase{"2020-02-29", 1582905600}, DateCase{"2019-02-29", 0},
                      DateCase{"2000-02-29", 951753600}, DateCase{"1900-02-29", 0},
                      DateCase{"1950-01-01", -631180800}, DateCase{"1970-01-01", -28800},
                      DateCase{"1900-01-01", -2209017943},  // local mean time, +8:05:43
                      DateCase{"1940-06-01", -933667200},   // midnight skipped: the change itself
                      DateCase{"1988-9-11", 589906800},     // still summer time at midnight
                      DateCase{"1988-9-12", 589996800}));

TEST(PublicationDateTrim, EveryUnicodeWhiteSpaceIsTrimmedAtBothEnds) {
    const char* spaces[] = {"\t",           "\n",           "\v",
                            "\f",           "\r",           " ",
                            "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
                            "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
                            "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
                            "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
                            "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
                            "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
                            "\xE3\x80\x80"};
    // The same character goes on both sides, so a trim that handles just one end leaves extra
    // bytes around "2019" and the result is 0.
    for (const char* sp : spaces) {
        EXPECT_EQ(validateDateFormat(std::string(sp) + "2019" + sp), 1546272000)
            << ::testing::PrintToString(std::string(sp));
    }
    // Look-alikes that are not white space, and broken encodings, stay and spoil the date.
    const char* others[] = {"\xE2\x80\x8B",  // zero width space
                            "\xEF\xBB\xBF",  // byte order mark
                            "\xE1\xA0\x8E",  // Mongolian vowel separator
                            "\xC2",         "\x85", "\xE3\x80", "\xC0\xA0"};
    // U+200B is the code point right after U+200A, the end of the accepted range, so it checks
    // that bound. The last four entries are cut-off or invalid byte sequences.
    for (const char* other : others) {
        EXPECT_EQ(validateDateFormat(std::string(other) + "2019"), 0)
            << ::testing::PrintToString(std::string(other));
        EXPECT_EQ(validateDateFormat("2019" + std::string(other)), 0)
            << ::testing::PrintToString(std::string(other));
    }
}

TEST(PublicationDateZone, NullZoneUsesFixedChinaTime) {
    // One hour more than the 581094000 of the reference table, since the fixed offset knows no
    // summer time. The next line differs from the zone's answer by 343 seconds, the 5:43 by which
    // local mean time was ahead of +08:00.
    EXPECT_EQ(validateDateFormat("1988-06-01", nullptr), 581097600);
    EXPECT_EQ(validateDateFormat("1900-01-01", nullptr), -2209017600);
    EXPECT_EQ(validateDateFormat("2019/5/8", nullptr), 1557244800);
    EXPECT_EQ(validateDateFormat("2019-13", nullptr), 0);
}

TEST(PublicationDateLongInput, MegabyteInputsAreHandled) {
    const std::size_t mib = std::size_t{1} << 20;
    EXPECT_EQ(
        validateDateFormat("2019" + std::string(mib, ' ') + "5" + std::string(mib, '/') + "8"),
        1557244800);
    EXPECT_EQ(validateDateFormat(std::string(mib, ' ')), 0);
    // Refused on its shape: no dash follows the first four digits and the length is not 10, so the
    // long digit run is never turned into a number.
    EXPECT_EQ(validateDateFormat(std::string(mib, '1')), 0);

    std::string wideBlanks;
    // Each blank takes three bytes, hence mib / 3 rounds for about one mebibyte on either side of
    // the year.
    for (std::size_t i = 0; i < mib / 3; ++i) wideBlanks += "\xE3\x80\x80";
    EXPECT_EQ(validateDateFormat(wideBlanks + "2019" + wideBlanks), 1546272000);
    EXPECT_EQ(validateDateFormat("2019-05-08" + std::string(mib, 'x')), 1557244800);
}

}  // namespace
}  // namespace qimo

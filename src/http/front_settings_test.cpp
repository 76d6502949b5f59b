/*
 * Checks the front's settings from outside: which values loadFrontSettings takes, the exact words
 * of its refusals, and the ranges the declarations state. Expected texts are written out in full,
 * not built from the constants in the code, so a changed range or wording fails here until the
 * test is changed with it.
 */
#include "http/front_settings.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace qimo {
namespace {

// Loads with one setting given and the others unset, so a refusal can only come from the value
// under test or from a fallback. The names are compared as text, since the pointer asked with need
// not be the one in the case.
Result<FrontSettings> loadWith(std::string_view name, const char* value) {
    const std::string wanted(name);
    return loadFrontSettings(Environment(
        [&](const char* asked) -> const char* { return wanted == asked ? value : nullptr; }));
}

// Each range at both of its edges: the last value in is taken, the first one out is refused with
// the range it states.
TEST(FrontSettings, EachRangeTakesItsEdgesAndRefusesPastThemStatingIt) {
    struct Case {
        const char* name;
        const char* value;
        const char* refusal;  // nullptr: taken
    };
    // 0.001 is the smallest step above 0 the limits take, and 86400.001 is one millisecond too
    // many: it is refused only if the fraction still counts when the limit is compared.
    const Case cases[] = {
        {"QIMO_PORT", "1", nullptr},
        {"QIMO_PORT", "65535", nullptr},
        {"QIMO_PORT", "65536",
         "QIMO_PORT: unusable value \"65536\": expected a port number from 1 to 65535"},
        {"QIMO_HEADER_TIMEOUT", "0.001", nullptr},
        {"QIMO_HEADER_TIMEOUT", "86400", nullptr},
        {"QIMO_IDLE_TIMEOUT", "86400.001",
         "QIMO_IDLE_TIMEOUT: unusable value \"86400.001\": expected seconds above 0 and at most "
         "86400, e.g. 30 or 0.5"},
        {"QIMO_MAX_CONNECTIONS", "1", nullptr},
        {"QIMO_MAX_CONNECTIONS", "10000000", nullptr},
        {"QIMO_MAX_CONNECTIONS", "10000001",
         "QIMO_MAX_CONNECTIONS: unusable value \"10000001\": expected a number of connections "
         "from 1 to 10000000"},
        {"QIMO_SHUTDOWN_GRACE", "0", nullptr},
        {"QIMO_SHUTDOWN_GRACE", "86400", nullptr},
        {"QIMO_SHUTDOWN_GRACE", "86401",
         "QIMO_SHUTDOWN_GRACE: unusable value \"86401\": expected a number of seconds from 0 to "
         "86400"},
    };
    for (const Case& c : cases) {
        const auto settings = loadWith(c.name, c.value);
        if (c.refusal == nullptr) {
            // The message is evaluated only when the expectation fails, so error() is not read
            // from a successful result.
            EXPECT_TRUE(settings) << c.name << "=" << c.value << ": " << settings.error().message;
        } else {
            // Ends the test at once, because the next line reads the error and there is none if
            // the value was taken.
            ASSERT_FALSE(settings) << c.name << "=" << c.value;
            EXPECT_EQ(settings.error().message, c.refusal);
        }
    }
}

// The reference states the same ranges the checks read.
TEST(FrontSettings, TheDeclarationsStateTheRanges) {
    // Joined into one text, so the comparison also fixes the order of the declarations and catches
    // one added or left out.
    std::string accepts;
    for (const SettingDeclaration& setting : frontSettingDeclarations()) {
        accepts += std::string(setting.name) + ": " + std::string(setting.accepts) + "\n";
    }
    EXPECT_EQ(accepts,
              "QIMO_PORT: a port, 1 to 65535\n"
              "QIMO_LISTEN_ADDR: one IPv4 or IPv6 address (brackets allowed), not a name\n"
              "QIMO_HEADER_TIMEOUT: seconds, more than 0 and at most 86400; fractions to the "
              "millisecond (`0.5`)\n"
              "QIMO_IDLE_TIMEOUT: as `QIMO_HEADER_TIMEOUT`\n"
              "QIMO_WRITE_TIMEOUT: as `QIMO_HEADER_TIMEOUT`\n"
              "QIMO_MAX_CONNECTIONS: 1 to 10000000, and at most (open-file limit − 128) / 2, or "
              "the start stops\n"
              "QIMO_SHUTDOWN_GRACE: whole seconds, 0 to 86400\n");
}

}  // namespace
}  // namespace qimo

// Free-form publication dates from listings: any text gives a midnight in China time or 0.

#include <cstdint>

#include "harness.hpp"
#include "upstream/publication_date.hpp"

namespace qimo::fuzz {

namespace {

bool isMidnightAt(std::int64_t t, std::int64_t offsetSeconds) {
    return ((t + offsetSeconds) % 86400 + 86400) % 86400 == 0;
}

}  // namespace

void fuzzOne(std::string_view input) {
    // With the fixed +08:00 zone every readable date is a midnight at that offset.
    const std::int64_t fixed = validateDateFormat(input, nullptr);
    fuzzCheck(fixed == 0 || isMidnightAt(fixed, 8 * 3600), "not a +08:00 midnight");

    // With the zone database the offset may differ on days of summer time or before 1901, but the
    // date read is the same, so the two results are less than a day apart.
    const std::int64_t zoned = validateDateFormat(input);
    fuzzCheck((zoned == 0) == (fixed == 0), "the zone decided whether the text holds a date");
    const std::int64_t gap = zoned > fixed ? zoned - fixed : fixed - zoned;
    fuzzCheck(gap < 86400, "the zone moved the date by a day or more");
}

}  // namespace qimo::fuzz

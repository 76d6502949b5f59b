#pragma once

// Free-form publication dates ("2019", "2019.5", "2019/5/8", "2019-05-08 10:30") to the Unix time
// of midnight in China time; 0 when the text holds no readable date.

#include <cstdint>
#include <string_view>

namespace date {
class time_zone;
}

namespace qimo {

std::int64_t validateDateFormat(std::string_view dateStr);

// The same with the zone given: nullptr means the zone database could not be loaded and the
// fixed +08:00 "CST" zone is used.
std::int64_t validateDateFormat(std::string_view dateStr, const date::time_zone* zone);

}  // namespace qimo

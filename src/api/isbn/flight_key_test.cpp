/*
 * Checks that equal lists of values give equal keys and that each altered list gives a key of its
 * own, the digests being gathered in one set so that the variants are compared with each other as
 * well as with the base.
 */
#include "api/isbn/flight_key.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qimo {
namespace {

std::optional<std::string> keyOf(const std::vector<std::string_view>& values) {
    return isbnFlightKey(values);
}

TEST(IsbnFlightKey, OneKeyForTheSameValuesAndAnotherForAnyDifference) {
    const std::vector<std::string_view> base = {
        "9787020002207", "CALF_ELEPHANT_PROXY", "user", "pass", "", "tok"};
    const std::optional<std::string> key = keyOf(base);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 32u);
    EXPECT_EQ(keyOf(base), key);

    const std::vector<std::vector<std::string_view>> others = {
        {"9787020002208", "CALF_ELEPHANT_PROXY", "user", "pass", "", "tok"},
        {"9787020002207", "TAIL_PROXY", "user", "pass", "", "tok"},
        {"9787020002207", "CALF_ELEPHANT_PROXY", "User", "pass", "", "tok"},
        {"9787020002207", "CALF_ELEPHANT_PROXY", "user", "pass2", "", "tok"},
        {"9787020002207", "CALF_ELEPHANT_PROXY", "user", "pass", "m", "tok"},
        {"9787020002207", "CALF_ELEPHANT_PROXY", "user", "pass", "", "tok2"},
        // The same bytes in all, split differently between the values.
        {"9787020002207", "CALF_ELEPHANT_PROXY", "userp", "ass", "", "tok"},
        {"9787020002207", "CALF_ELEPHANT_PROXY", "user", "pass", "t", "ok"},
        {"9787020002207CALF_ELEPHANT_PROXYuserpasstok"},
        // An empty value at the end is a value.
        {"9787020002207", "CALF_ELEPHANT_PROXY", "user", "pass", "", "tok", ""},
    };
    // Holds the base digest from the start, so a variant that matches the base fails just as one
    // that matches an earlier variant does.
    std::set<std::string> keys{*key};
    for (const auto& values : others) {
        const std::optional<std::string> other = keyOf(values);
        ASSERT_TRUE(other);
        // A clash inserts nothing, so the size is the base plus the variants passed so far: if the
        // third clashes first, it prints 3.
        EXPECT_TRUE(keys.insert(*other).second) << "a key met twice, at case " << keys.size();
    }
}

}  // namespace
}  // namespace qimo

// libFuzzer's entry to a harness: the clang fuzz build (scripts/fuzz) links this instead of
// harness_main.cpp, so inputs run in process, thousands a second, with no fork per input.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An empty input may come with a null pointer; a view of it stays empty either way.
    qimo::fuzz::fuzzOne(size == 0 ? std::string_view{}
                                  : std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}

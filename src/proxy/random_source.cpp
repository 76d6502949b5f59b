/*
 * Draws elements and orders from one generator. Both operations hold the same mutex for the whole
 * call, since every draw advances the generator's state.
 */
#include "proxy/random_source.hpp"

#include <chrono>
#include <utility>

namespace qimo {
namespace {

std::uint64_t clockSeed() {
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count());
}

}  // namespace

RandomSource::RandomSource() : RandomSource(clockSeed()) {}

RandomSource::RandomSource(std::uint64_t seed) : globalRand(seed) {}

std::string RandomSource::randomElement(const std::vector<std::string>& slice) {
    std::lock_guard lock(randMutex);
    // Both bounds are inclusive, hence the - 1; with an empty list it would wrap to the largest
    // size_t.
    std::uniform_int_distribution<std::size_t> index(0, slice.size() - 1);
    return slice[index(globalRand)];
}

std::vector<std::string> RandomSource::shuffleServers(const std::vector<std::string>& servers) {
    std::lock_guard lock(randMutex);
    std::vector<std::string> shuffled = servers;
    // Walk down from the end, swapping each slot with one drawn from the part not yet fixed.
    for (std::size_t i = shuffled.size(); i > 1; --i) {
        // For i = 4 this draws 0 to 3, so a slot may stay in place; excluding that would rule out
        // some orders.
        std::uniform_int_distribution<std::size_t> pick(0, i - 1);
        std::swap(shuffled[i - 1], shuffled[pick(globalRand)]);
    }
    return shuffled;
}

}  // namespace qimo

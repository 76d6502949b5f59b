#include "proxy/random_source.hpp"

#include <chrono>
#include <cstdint>
#include <utility>

namespace qimo {

std::mt19937_64 globalRand;
std::mutex randMutex;

void seedGlobalRand() {
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count();
    std::lock_guard lock(randMutex);
    globalRand.seed(static_cast<std::uint64_t>(nanos));
}

std::string randomElement(const std::vector<std::string>& slice) {
    std::lock_guard lock(randMutex);
    std::uniform_int_distribution<std::size_t> index(0, slice.size() - 1);
    return slice[index(globalRand)];
}

std::vector<std::string> shuffleServers(const std::vector<std::string>& servers) {
    std::lock_guard lock(randMutex);
    std::vector<std::string> shuffled = servers;
    // Walk down from the end, swapping each slot with one drawn from the part not yet fixed.
    for (std::size_t i = shuffled.size(); i > 1; --i) {
        std::uniform_int_distribution<std::size_t> pick(0, i - 1);
        std::swap(shuffled[i - 1], shuffled[pick(globalRand)]);
    }
    return shuffled;
}

}  // namespace qimo

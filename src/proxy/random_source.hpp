#pragma once

// The random generator that gateways and listed proxies are drawn and ordered from, behind one
// lock, so that load spreads over them and concurrent requests never share a draw. The process
// keeps one; a test builds its own with a fixed seed.

#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace qimo {

class RandomSource {
  public:
    // Seeded with the wall clock in nanoseconds since the Unix epoch.
    RandomSource();
    explicit RandomSource(std::uint64_t seed);

    RandomSource(const RandomSource&) = delete;
    RandomSource& operator=(const RandomSource&) = delete;

    // One element drawn uniformly. The list must not be empty (every caller checks).
    std::string randomElement(const std::vector<std::string>& slice);

    // A copy in uniformly random order (Fisher–Yates); the caller's list is left as it was.
    std::vector<std::string> shuffleServers(const std::vector<std::string>& servers);

  private:
    std::mt19937_64 globalRand;
    std::mutex randMutex;
};

}  // namespace qimo

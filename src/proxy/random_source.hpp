#pragma once

// The one process-wide random generator behind one lock. Gateways and listed proxies are drawn
// and ordered from it so that load spreads over them; concurrent requests never share a draw.

#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace qimo {

extern std::mt19937_64 globalRand;
extern std::mutex randMutex;

// Seeds globalRand with the wall clock in nanoseconds since the Unix epoch. Called once by main
// before the server starts.
void seedGlobalRand();

// One element drawn uniformly. The list must not be empty (every caller checks).
std::string randomElement(const std::vector<std::string>& slice);

// A copy in uniformly random order (Fisher–Yates); the caller's list is left as it was.
std::vector<std::string> shuffleServers(const std::vector<std::string>& servers);

}  // namespace qimo

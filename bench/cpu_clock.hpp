/*
 * Measures what a piece of work costs in CPU and wall time and prints one line for it, the CPU
 * share divided by the number of exchanges.
 */
#pragma once

// Process CPU time (user + system) from getrusage, and a line that reports it per exchange.

#include <chrono>
#include <cstdio>

#include <sys/resource.h>

namespace qimo::bench {

// RUSAGE_SELF covers all threads of the process, so work done on other threads during a run is
// counted too.
inline double cpuMilliseconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// run does all the work before returning its number of failures.
template <class Run>
void report(const char* name, int exchanges, int atOnce, Run run) {
    const double cpuBefore = cpuMilliseconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    const int failed = run();
    const double wall =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wallBefore)
            .count();
    const double cpu = cpuMilliseconds() - cpuBefore;
    std::printf(
        "%-14s %5d exchanges, %2d at a time: %.3f ms CPU per exchange, %.1f ms wall, %d failed\n",
        name, exchanges, atOnce, cpu / exchanges, wall, failed);
    std::fflush(stdout);
}

}  // namespace qimo::bench

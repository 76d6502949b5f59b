#pragma once

// The simulator's command line.

#include <chrono>
#include <optional>
#include <string>

namespace qimo::simulator {

struct Options {
    std::chrono::milliseconds upstreamDelay{
        0};                                   // before every marketplace answer but the probe page
    std::chrono::milliseconds probeDelay{0};  // before the shop page that probes fetch
    int listSize = 12;                        // forward proxies the proxy-list service hands out
    bool help = false;
};

// nullopt, with a message on standard error, when the command line cannot be read.
std::optional<Options> parseOptions(int argc, char** argv);

// The --help text.
std::string usageText();

}  // namespace qimo::simulator

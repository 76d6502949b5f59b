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
    // The network every peer stands behind: before the first TLS flight, before each answer and
    // before a proxy's answer to CONNECT.
    std::chrono::milliseconds roundTrip{0};
    int listSize = 12;  // forward proxies the proxy-list service hands out
    // Not empty: one more listed proxy, on this address at port 80 and listed as the bare address,
    // the form whose health the registry remembers (so lookups through it skip the probe).
    std::string bareListProxy;
    bool help = false;
};

// nullopt, with a message on standard error, when the command line cannot be read.
std::optional<Options> parseOptions(int argc, char** argv);

// The --help text.
std::string usageText();

}  // namespace qimo::simulator

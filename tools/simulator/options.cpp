/*
 * Turns the command line into an Options value, or into nullopt once a message has gone to
 * standard error, and builds the help text. parseOptions walks the arguments once from left to
 * right and stops at the first one it can't use; numeric values go through readCount, which checks
 * form and range together. An option given twice keeps its last value, and one not given keeps the
 * default from the struct. Help is only recorded here: main prints the text and exits.
 */
#include "options.hpp"

#include <charconv>
#include <cstdio>
#include <string_view>

#include "accounts.hpp"

namespace qimo::simulator {

namespace {

// The whole text must be one decimal number within the bounds, both included. from_chars skips no
// spaces and takes no plus sign, and it reports empty text and int overflow through ec.
std::optional<int> readCount(std::string_view text, int minimum, int maximum) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing characters: "12ms" parses as 12 but stops at the "m", so it
    // gives nullopt.
    if (ec != std::errc() || end != text.data() + text.size() || value < minimum ||
        value > maximum) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<Options> parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view name = argv[i];
        if (name == "--help" || name == "-h") {
            // Parsing goes on after help, so "--help --bogus" still fails on the second argument.
            options.help = true;
            continue;
        }
        // Names are checked before the value is looked for, so an unknown option in last place is
        // reported as unknown, not as lacking a value.
        if (name != "--upstream-delay-ms" && name != "--probe-delay-ms" &&
            name != "--round-trip-ms" && name != "--list-size" && name != "--bare-list-proxy") {
            std::fprintf(stderr, "qimo-simulator: unknown option %s (see --help)\n", argv[i]);
            return std::nullopt;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "qimo-simulator: %s needs a value\n", argv[i]);
            return std::nullopt;
        }
        // Steps onto the value, so from here argv[i - 1] is the option's name and argv[i] its
        // value. The value is taken whatever it looks like: "--list-size --help" tries to read
        // "--help" as a number and is refused.
        const std::string_view text = argv[++i];
        if (name == "--bare-list-proxy") {
            // Only the prefix is checked here; main reports an address on which the proxy can't be
            // started.
            if (!text.starts_with("127.")) {
                std::fprintf(stderr, "qimo-simulator: %s: a 127.x.y.z address: %s\n", argv[i - 1],
                             argv[i]);
                return std::nullopt;
            }
            options.bareListProxy = text;
            continue;
        }
        // The list needs at least one proxy because main prints listed.front() as SIMULATOR_PROXY.
        // Delays may be 0 and go up to 600000 ms, ten minutes.
        const auto value =
            name == "--list-size" ? readCount(text, 1, 1000) : readCount(text, 0, 600000);
        if (!value) {
            std::fprintf(stderr, "qimo-simulator: %s: not a usable value: %s\n", argv[i - 1],
                         argv[i]);
            return std::nullopt;
        }
        if (name == "--upstream-delay-ms")
            options.upstreamDelay = std::chrono::milliseconds(*value);
        if (name == "--probe-delay-ms") options.probeDelay = std::chrono::milliseconds(*value);
        if (name == "--round-trip-ms") options.roundTrip = std::chrono::milliseconds(*value);
        if (name == "--list-size") options.listSize = *value;
    }
    return options;
}

std::string usageText() {
    // The std::string comes first so that each + that follows appends to a string; two character
    // pointers can't be added.
    return std::string(
               "usage: qimo-simulator [--upstream-delay-ms N] [--probe-delay-ms N] [--round-trip-ms N]\n"
               "                      [--list-size N] [--bare-list-proxy ADDRESS]\n"
               "\n"
               "A local stand-in for every peer of qimo-api, on loopback addresses only:\n"
               "  - the marketplace over HTTPS (seller back office, search service, shop page, covers),\n"
               "    with a certificate from a test CA made at start and removed at exit;\n"
               "  - four vendor gateways on 127.0.0.2 to 127.0.0.5, one port, accepting one account;\n"
               "  - a proxy-list service that hands out forward proxies on 127.0.0.1 for one machine code.\n"
               "\n"
               "It prints the settings to start qimo-api with (one NAME=value a line, ready for a shell),\n"
               "then the demo values, and serves until SIGINT or SIGTERM.\n"
               "\n"
               "  --upstream-delay-ms N  wait N ms before each marketplace answer (default 0)\n"
               "  --probe-delay-ms N     wait N ms before the shop page that proxy probes fetch (default 0)\n"
               "  --round-trip-ms N      a network of N ms round trip in front of every peer: each\n"
               "                         waits N ms before its first TLS flight, before each answer\n"
               "                         and before answering a CONNECT (default 0)\n"
               "  --list-size N          forward proxies in the proxy list (default 12)\n"
               "  --bare-list-proxy ADDRESS\n"
               "                         one more listed proxy on ADDRESS (127.x.y.z) port 80, listed\n"
               "                         as the bare address: once probed healthy, lookups through the\n"
               "                         list use it without a probe (binding port 80 needs the right)\n"
               "\n"
               "Accounts: gateway user ") +
           kGatewayUser + ", password " + kGatewayPassword + "; machine code " + kMachineCode +
           ".\nBooks by ISBN: 9787020002207 9787544253994 9787536692930 9787020024759 (library and\n"
           "listings), 9787805540313 (listings only); item IDs 680012345 680023456 680034567\n"
           "680045678 680056789.\n";
}

}  // namespace qimo::simulator

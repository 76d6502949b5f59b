// Load tool: the front's churn clients (tests/support/churn_clients.hpp) against a running
// service, for as long as asked; prints what they saw.
//   qimo-front-churn PORT CLIENTS SECONDS FAST-TARGET SLOW-TARGET [SEED]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/churn_clients.hpp"

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s PORT CLIENTS SECONDS FAST-TARGET SLOW-TARGET [SEED]\n",
                     argv[0]);
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const int clients = std::atoi(argv[2]);
    const std::chrono::seconds seconds(std::atoi(argv[3]));
    const auto seed = static_cast<std::uint32_t>(argc > 6 ? std::atoll(argv[6]) : 1);
    qimo::churn::Tally tally;
    qimo::churn::run(port, qimo::churn::Targets{argv[4], argv[5]}, clients, seconds, tally, seed);
    std::printf(
        "churn: %llu connections, %llu answers, %llu answers not seen, %llu connects failed\n",
        static_cast<unsigned long long>(tally.connections.load()),
        static_cast<unsigned long long>(tally.answers.load()),
        static_cast<unsigned long long>(tally.unanswered.load()),
        static_cast<unsigned long long>(tally.connectFailed.load()));
    return 0;
}

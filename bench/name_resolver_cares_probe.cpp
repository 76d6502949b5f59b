// The other candidate for name lookups, c-ares, measured the way bench/name_resolver_bench.cpp
// measures the getaddrinfo pool: lookups per second and process CPU per lookup of a name from
// /etc/hosts, one at a time and 64 at a time, and whether names held up at a slow name server
// hold up others. The name server is a loopback UDP socket of this program that never answers:
// nothing leaves the machine. Built by hand, as the service does not link c-ares:
//   g++ -std=c++23 -O2 bench/name_resolver_cares_probe.cpp -lcares -o /tmp/cares_probe
//   /tmp/cares_probe [name]

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "cpu_clock.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Tally {
    int done = 0;
    int found = 0;
    Clock::time_point lastFast{};
};

void onAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
    auto* tally = static_cast<Tally*>(arg);
    ++tally->done;
    if (status == ARES_SUCCESS && result != nullptr && result->nodes != nullptr) ++tally->found;
    tally->lastFast = Clock::now();
    if (result != nullptr) ares_freeaddrinfo(result);
}

// Drives the channel until done lookups answered (poll over its sockets and its timeout).
void drive(ares_channel channel, const Tally& tally, int until) {
    while (tally.done < until) {
        ares_socket_t socks[ARES_GETSOCK_MAXNUM];
        const int mask = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
        std::vector<pollfd> fds;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short events = 0;
            if (ARES_GETSOCK_READABLE(mask, i)) events |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(mask, i)) events |= POLLOUT;
            if (events != 0) fds.push_back({socks[i], events, 0});
        }
        timeval tv{};
        timeval* wait = ares_timeout(channel, nullptr, &tv);
        const int ms = wait ? static_cast<int>(wait->tv_sec * 1000 + wait->tv_usec / 1000) : 1000;
        ::poll(fds.data(), fds.size(), ms);
        if (fds.empty()) ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        for (const pollfd& p : fds) {
            ares_process_fd(channel, (p.revents & POLLIN) ? p.fd : ARES_SOCKET_BAD,
                            (p.revents & POLLOUT) ? p.fd : ARES_SOCKET_BAD);
        }
    }
}

ares_channel makeChannel(int serverPort) {
    ares_options options{};
    options.timeout = 1000;  // ms: ARES_OPT_TIMEOUTMS
    options.tries = 1;
    ares_channel channel = nullptr;
    ares_init_options(&channel, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
    // Only the loopback server of this program, whatever resolv.conf names.
    const std::string servers = "127.0.0.1:" + std::to_string(serverPort);
    ares_set_servers_ports_csv(channel, servers.c_str());
    return channel;
}

void measureHosts(ares_channel channel, const char* name, int atOnce, int lookups) {
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    Tally tally;
    const double cpuBefore = qimo::bench::cpuMilliseconds();
    const auto wallBefore = Clock::now();
    for (int started = 0; started < lookups;) {
        const int batch = std::min(atOnce, lookups - started);
        const int until = tally.done + batch;
        for (int i = 0; i < batch; ++i)
            ares_getaddrinfo(channel, name, "443", &hints, onAnswer, &tally);
        drive(channel, tally, until);
        started += batch;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
    const double cpu = qimo::bench::cpuMilliseconds() - cpuBefore;
    std::printf("c-ares %-10s %2d at once: %9.0f lookups/s, %6.2f us CPU per lookup, %d/%d found\n",
                name, atOnce, lookups / wall, cpu * 1e3 / lookups, tally.found, lookups);
}

}  // namespace

int main(int argc, char** argv) {
    const char* name = argc > 1 ? argv[1] : "localhost";
    // The name server that never answers.
    const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);

    ares_library_init(ARES_LIB_INIT_ALL);
    ares_channel channel = makeChannel(port);
    for (int round = 0; round < 3; ++round) {
        measureHosts(channel, name, 1, 20000);
        measureHosts(channel, name, 64, 20000);
    }

    // 64 names held up at the silent server, then 64 lookups of name at the same time.
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    Tally slow;
    Tally fast;
    const auto start = Clock::now();
    for (int i = 0; i < 64; ++i) {
        const std::string held = "held" + std::to_string(i) + ".test";
        ares_getaddrinfo(channel, held.c_str(), "443", &hints, onAnswer, &slow);
    }
    for (int i = 0; i < 64; ++i) ares_getaddrinfo(channel, name, "443", &hints, onAnswer, &fast);
    drive(channel, fast, 64);
    const double fastMs = std::chrono::duration<double, std::milli>(fast.lastFast - start).count();
    drive(channel, slow, 64);
    const double slowMs = std::chrono::duration<double, std::milli>(slow.lastFast - start).count();
    std::printf(
        "c-ares with 64 lookups held at a silent server: 64 of %s answered in %.2f ms "
        "(%d found); the held ones failed after %.0f ms (%d found)\n",
        name, fastMs, fast.found, slowMs, slow.found);
    ares_destroy(channel);
    ares_library_cleanup();
    ::close(silent);
    return 0;
}

// Hostile peers against the built service, for figures (not a test): a proxy-list service that
// streams gigabytes of lines, and a seller whose small gzip answer inflates to gigabytes. For each
// it prints the time from the moment the peer has sent as much as the response limit allows to the
// service's 500 answer, and the service's peak resident memory (VmHWM).
//
// Usage: qimo-hostile-peer QIMO_API_BINARY list|gzip BODY_BYTES [LIMIT_BYTES]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "e2e/service_process.hpp"
#include "fakes/fakes.hpp"
#include "support/raw_http.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace qimo;

std::string vmHwm(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return line.substr(6);
    }
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s QIMO_API_BINARY list|gzip BODY_BYTES [LIMIT_BYTES]\n",
                     argv[0]);
        return 2;
    }
    const std::string binary = argv[1];
    const std::string mode = argv[2];
    const std::uint64_t bodyBytes = std::stoull(argv[3]);
    const std::uint64_t limit = argc > 4 ? std::stoull(argv[4]) : std::uint64_t{16} << 20;
    if (mode != "list" && mode != "gzip") return 2;

    std::atomic<std::int64_t> limitReachedAt{0};
    fakes::ScriptedResponse hostile;
    hostile.streamBytes = bodyBytes;
    hostile.gzip = mode == "gzip";
    hostile.body = "127.0.0.1:8080\n";
    hostile.onStreamed = [&](std::uint64_t sent) {
        std::int64_t none = 0;
        if (sent >= limit) {
            limitReachedAt.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
        }
    };

    // The list service speaks plain HTTP; the seller HTTPS with the test CA.
    fakes::FakeHttpServer peer(fakes::FakeHttpServer::Options{.tls = mode == "gzip"});
    std::string target;
    const std::uint16_t port = e2e::freePort();
    e2e::Environment environment{
        {"QIMO_PORT", std::to_string(port)},
        {"SSL_CERT_FILE", fakes::testCa().caFile},
        {"QIMO_MAX_RESPONSE_BYTES", std::to_string(limit)},
        {"QIMO_ADMIN_ADDR", ""},
        {"QIMO_GATEWAY_HOSTS", "127.0.0.1"},
    };
    if (mode == "gzip") {
        peer.on("/pc/itemInfo/getTplFields", hostile);
        environment["QIMO_SELLER_HOST"] = peer.hostPort();
        target = "/api/goodsTemplate?token=t&itemId=1";
    } else {
        peer.on("/api/proxies/get_proxy", hostile);
        environment["QIMO_PROXY_LIST_URL"] = peer.baseUrl();
        target =
            "/api/outGetImageByIsbn?token=t&isbn=9787020002207&proxyType=TAIL_PROXY&machineCode=m";
    }

    e2e::ServiceProcess service(binary, environment);
    if (!service.waitUntilListening(port)) {
        std::fprintf(stderr, "the service did not start:\n%s\n", service.stderrText().c_str());
        return 1;
    }
    const std::string before = vmHwm(service.pid());
    const auto asked = Clock::now();
    const auto response = testhttp::request(port, "GET", target);
    const auto answered = Clock::now();
    if (!response) {
        std::fprintf(stderr, "no answer; service stderr:\n%s\n", service.stderrText().c_str());
        return 1;
    }

    const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    const std::int64_t reached = limitReachedAt.load();
    std::printf("%s: body %llu bytes, limit %llu bytes\n", mode.c_str(),
                static_cast<unsigned long long>(bodyBytes), static_cast<unsigned long long>(limit));
    std::printf("  answer: %d %s", response->status, response->body.c_str());
    std::printf("  request to answer: %.1f ms\n", ms(answered - asked));
    if (reached != 0) {
        std::printf("  limit reached (peer side) to answer: %.1f ms\n",
                    ms(answered - Clock::time_point(Clock::duration(reached))));
    } else {
        std::printf("  the peer never got as far as the limit\n");
    }
    std::printf("  service VmHWM: at start %s, after %s\n", before.c_str(),
                vmHwm(service.pid()).c_str());
    return 0;
}

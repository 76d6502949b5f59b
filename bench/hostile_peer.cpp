// Hostile peers against the built service, for figures (not a test): a proxy-list service that
// streams gigabytes of lines, and a seller whose small gzip answer inflates to gigabytes. For each
// it prints the time from the moment the peer has sent as much as the response limit allows to the
// service's 500 answer, and the service's peak resident memory (VmHWM).
//
// `shapes` runs the answers that never end, each against a fresh service: through the proxy list
// (a plain GET) a chunk-size line, a trailer, interim heads, a flood of empty fields and a reason
// phrase, none of them ending; through a proxy a caller names on the goods template, the proxy's
// answer to CONNECT as a flood of fields and as interim heads. For each: the answer and how long
// it took, the service's resident memory before, at its peak and after, and how long a cheap
// request takes right after.
//
// Usage: qimo-hostile-peer QIMO_API_BINARY list|gzip BODY_BYTES [LIMIT_BYTES]
//        qimo-hostile-peer QIMO_API_BINARY shapes [HEADER_LIMIT_BYTES]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/service_process.hpp"
#include "fakes/endless_peer.hpp"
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

std::string procStatus(pid_t pid, std::string_view key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(key)) return line.substr(key.size());
    }
    return "?";
}

std::string repeated(std::string_view text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

struct Shape {
    const char* name;
    bool asProxy;  // the peer is a proxy the caller names; otherwise the proxy-list service
    std::string first;
    std::string filler;
};

int runShapes(const std::string& binary, std::uint64_t headerLimit) {
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    const std::vector<Shape> shapes = {
        {"chunk-size line", false, chunked + "5;ext=", std::string(65536, 'a')},
        {"trailer", false, chunked + "0\r\n",
         repeated("X-T: " + std::string(1000, 't') + "\r\n", 64)},
        {"interim heads", false, interim, repeated(interim, 2000)},
        {"empty fields", false, "HTTP/1.1 200 OK\r\n", repeated("a:\r\n", 16384)},
        {"reason phrase", false, "HTTP/1.1 200 ", std::string(65536, 'r')},
        {"CONNECT answer: empty fields", true, "HTTP/1.1 200 OK\r\n", repeated("a:\r\n", 16384)},
        {"CONNECT answer: interim heads", true, interim, repeated(interim, 2000)},
    };
    const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::printf("header limit %llu bytes\n", static_cast<unsigned long long>(headerLimit));
    for (const Shape& shape : shapes) {
        fakes::EndlessPeer peer(
            [&shape](std::uint64_t n) { return n == 0 ? shape.first : shape.filler; });
        const std::uint16_t port = e2e::freePort();
        e2e::Environment environment{
            {"QIMO_PORT", std::to_string(port)},
            {"SSL_CERT_FILE", fakes::testCa().caFile},
            {"QIMO_MAX_HEADER_BYTES", std::to_string(headerLimit)},
            {"QIMO_ADMIN_ADDR", ""},
            {"QIMO_SELLER_HOST", "127.0.0.1:9"},
            {"QIMO_PROXY_LIST_URL", "http://" + peer.hostPort()},
        };
        e2e::ServiceProcess service(binary, environment);
        if (!service.waitUntilListening(port)) {
            std::fprintf(stderr, "the service did not start:\n%s\n", service.stderrText().c_str());
            return 1;
        }
        const std::string target =
            shape.asProxy
                ? "/api/goodsTemplate?token=t&itemId=1&proxy=http://" + peer.hostPort()
                : std::string(
                      "/api/outGetImageByIsbn?token=t&isbn=1&proxyType=TAIL_PROXY&machineCode=m");
        const std::string rssBefore = procStatus(service.pid(), "VmRSS:");
        const auto asked = Clock::now();
        const auto response = testhttp::request(port, "GET", target);
        const auto answered = Clock::now();
        // A cheap answer right after: the service is not busy with what the peer left behind.
        const auto cheap = testhttp::request(port, "GET", "/api/goodsTemplate");
        const auto cheapAnswered = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::printf("%s: %d in %.1f ms; then a 400 in %.1f ms; peer sent %llu bytes\n", shape.name,
                    response ? response->status : 0, ms(answered - asked),
                    ms(cheapAnswered - answered),
                    static_cast<unsigned long long>(peer.bytesSent()));
        std::printf("  answer: %.200s\n", response ? response->body.c_str() : "(none)");
        std::printf("  VmRSS before %s, VmHWM %s, VmRSS 0.5 s after %s\n", rssBefore.c_str(),
                    vmHwm(service.pid()).c_str(), procStatus(service.pid(), "VmRSS:").c_str());
        if (!cheap) std::printf("  no answer to the cheap request\n");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[2]) == "shapes") {
        return runShapes(argv[1], argc > 3 ? std::stoull(argv[3]) : std::uint64_t{1} << 20);
    }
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

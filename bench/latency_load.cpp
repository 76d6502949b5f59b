// Sends COUNT GETs over CONNECTIONS kept-alive connections, each request taking the next target
// of the list in turn, and prints the statuses, the latency percentiles and how many different
// bodies each target got. Every connection is open before the first request goes, so with
// CONNECTIONS == COUNT the requests all arrive at once. One thread: the client stays light beside
// the service on a small machine.
//
//   qimo-latency-load HOST PORT CONNECTIONS COUNT TARGET...
//
// Latency runs from the request's first write to the last byte of its answer.

#include <sys/resource.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct Run {
    tcp::endpoint endpoint;
    std::string host;
    std::vector<std::string> targets;
    int connections = 0;
    int count = 0;

    int next = 0;                        // index of the next request to send
    int ready = 0;                       // connections that tried to connect
    asio::steady_timer* gate = nullptr;  // opened when every connection is ready
    std::map<int, int> statuses;         // 0: no answer
    std::vector<double> latencies_ms;
    std::vector<std::set<std::string>> bodies;  // per target
};

void arrive(Run& run) {
    if (++run.ready == run.connections) run.gate->cancel();
}

asio::awaitable<bool> open(beast::tcp_stream& stream, Run& run) {
    stream.expires_after(std::chrono::seconds(30));
    auto [ec] = co_await stream.async_connect(run.endpoint, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

asio::awaitable<void> client(Run& run) {
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    bool open_now = co_await open(stream, run);
    arrive(run);
    if (run.ready < run.connections) {
        co_await run.gate->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    beast::flat_buffer buffer;
    while (run.next < run.count) {
        const int index = run.next++;
        if (!open_now) {
            stream.close();
            open_now = co_await open(stream, run);
            if (!open_now) {
                ++run.statuses[0];
                continue;
            }
        }
        const std::size_t target = static_cast<std::size_t>(index) % run.targets.size();
        http::request<http::empty_body> request{http::verb::get, run.targets[target], 11};
        request.set(http::field::host, run.host);
        http::response<http::string_body> response;
        const auto start = Clock::now();
        // An answer may take as long as its upstream lookups; the limit only keeps a stuck run
        // from hanging the script.
        stream.expires_after(std::chrono::seconds(60));
        auto [write_error, written] =
            co_await http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
        (void)written;
        beast::error_code read_error = write_error;
        if (!write_error) {
            auto [ec, read] = co_await http::async_read(stream, buffer, response,
                                                        asio::as_tuple(asio::use_awaitable));
            (void)read;
            read_error = ec;
        }
        if (read_error) {
            ++run.statuses[0];
            open_now = false;
            buffer.clear();
            continue;
        }
        run.latencies_ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        ++run.statuses[static_cast<int>(response.result_int())];
        run.bodies[target].insert(std::move(response.body()));
        if (!response.keep_alive()) open_now = false;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s HOST PORT CONNECTIONS COUNT TARGET...\n", argv[0]);
        return 2;
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    Run run;
    run.host = argv[1];
    run.endpoint = tcp::endpoint(asio::ip::make_address(argv[1]),
                                 static_cast<unsigned short>(std::atoi(argv[2])));
    run.connections = std::max(1, std::atoi(argv[3]));
    run.count = std::atoi(argv[4]);
    run.targets.assign(argv + 5, argv + argc);
    run.bodies.resize(run.targets.size());
    run.latencies_ms.reserve(static_cast<std::size_t>(std::max(0, run.count)));

    asio::io_context io;
    asio::steady_timer gate(io, Clock::time_point::max());
    run.gate = &gate;
    const auto start = Clock::now();
    for (int i = 0; i < run.connections; ++i) asio::co_spawn(io, client(run), asio::detached);
    io.run();
    const std::chrono::duration<double> wall = Clock::now() - start;

    std::printf("answers: %d in %.3f s:", run.count, wall.count());
    for (const auto& [status, n] : run.statuses) {
        std::printf(" %d x %s", n, status == 0 ? "no answer" : std::to_string(status).c_str());
    }
    std::printf("\n");
    auto sorted = run.latencies_ms;
    std::sort(sorted.begin(), sorted.end());
    std::printf("latency ms: p50 %.2f p99 %.2f max %.2f\n", percentile(sorted, 0.50),
                percentile(sorted, 0.99), sorted.empty() ? 0.0 : sorted.back());
    std::size_t most = 0;
    for (const auto& seen : run.bodies) most = std::max(most, seen.size());
    std::printf("bodies: %zu targets, at most %zu different bodies for one target\n",
                run.targets.size(), most);
    const bool all_ok = run.statuses.size() == 1 && run.statuses.begin()->first == 200;
    return all_ok ? 0 : 1;
}

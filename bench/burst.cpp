// Opens COUNT connections at once, sends one GET on each and waits for every answer; prints how
// many answers had which status and the wall time. A load client for "all in flight at once"
// runs, which wrk (a fixed number of connections, back to back) does not model.
//
//   qimo-burst HOST PORT TARGET COUNT

#include <sys/resource.h>

#include <boost/asio.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

struct Tally {
    std::map<int, int> statuses;  // 0: no answer (connection failed or closed early)
};

void fetch(asio::io_context& io, const tcp::endpoint& endpoint, const std::string& request,
           Tally& tally) {
    auto socket = std::make_shared<tcp::socket>(io);
    auto buffer = std::make_shared<std::string>();
    // The request text lives in main for the whole run; the handlers only point at it.
    const std::string* text = &request;
    socket->async_connect(endpoint, [=, &tally](boost::system::error_code ec) {
        if (ec) {
            ++tally.statuses[0];
            return;
        }
        asio::async_write(
            *socket, asio::buffer(*text), [=, &tally](boost::system::error_code ec, std::size_t) {
                if (ec) {
                    ++tally.statuses[0];
                    return;
                }
                asio::async_read(*socket, asio::dynamic_buffer(*buffer),
                                 // Holding the socket keeps it open until the answer is in.
                                 [socket, buffer, &tally](boost::system::error_code, std::size_t) {
                                     // "HTTP/1.1 200 OK": the code follows the first space.
                                     int status = 0;
                                     auto space = buffer->find(' ');
                                     if (space != std::string::npos) {
                                         status = std::atoi(buffer->c_str() + space + 1);
                                     }
                                     ++tally.statuses[status];
                                 });
            });
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s HOST PORT TARGET COUNT\n", argv[0]);
        return 2;
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    const tcp::endpoint endpoint(asio::ip::make_address(argv[1]),
                                 static_cast<unsigned short>(std::atoi(argv[2])));
    const std::string request = std::string("GET ") + argv[3] + " HTTP/1.1\r\nHost: " + argv[1] +
                                "\r\nConnection: close\r\n\r\n";
    const int count = std::atoi(argv[4]);

    asio::io_context io;
    Tally tally;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) fetch(io, endpoint, request, tally);
    io.run();
    std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;

    std::printf("%d requests in %.3f s:", count, wall.count());
    for (const auto& [status, n] : tally.statuses) {
        std::printf(" %d x %s", n, status == 0 ? "no answer" : std::to_string(status).c_str());
    }
    std::printf("\n");
    return tally.statuses.size() == 1 && tally.statuses.begin()->first == 200 ? 0 : 1;
}

// One upstream exchange through runExchange, timed: with bench/delay_relay.py in front of the
// peer, the relay's log shows when each flight left and so how many round trips it took.
//
//   qimo-exchange-trace URL [PROXY] [COUNT]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "client/exchange.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: qimo-exchange-trace URL [PROXY] [COUNT]\n", stderr);
        return 2;
    }
    qimo::ExchangeRequest request;
    request.url = argv[1];
    if (argc > 2) request.proxy = argv[2];
    const int count = argc > 3 ? std::atoi(argv[3]) : 1;
    qimo::initExchange();
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        boost::asio::io_context io(1);
        const auto start = std::chrono::steady_clock::now();
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                const auto result = co_await qimo::runExchange(request);
                const auto took = std::chrono::duration<double, std::milli>(
                    std::chrono::steady_clock::now() - start);
                std::printf("status %d, %zu body bytes, %.1f ms%s%s\n", result.statusCode,
                            result.body.size(), took.count(),
                            result.errors.empty() ? "" : ", error: ",
                            result.errors.empty() ? "" : result.errors.front().text().c_str());
                if (!result.errors.empty() || result.statusCode != 200) ++failed;
            },
            boost::asio::detached);
        io.run();
    }
    return failed == 0 ? 0 : 1;
}

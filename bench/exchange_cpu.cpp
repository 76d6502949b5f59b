// CPU per upstream exchange through runExchange against a loopback HTTPS server: N exchanges one
// at a time and 16 at a time, all on one io_context run by one thread. Compare with
// qimo-tls-floor, the bare OpenSSL floor of the same work.
//
//   qimo-exchange-cpu [N]

#include <cstdlib>
#include <exception>
#include <string>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/exchange.hpp"
#include "cpu_clock.hpp"
#include "loopback_server.hpp"

namespace {

namespace asio = boost::asio;

asio::awaitable<void> worker(std::string url, int count, int& failed) {
    qimo::ExchangeRequest request;
    request.url = url;
    for (int i = 0; i < count; ++i) {
        auto result = co_await qimo::runExchange(request);
        if (!result.errors.empty() || result.statusCode != 200) ++failed;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int exchanges = argc > 1 ? std::atoi(argv[1]) : 400;
    qimo::bench::LoopbackServer server(std::string(2000, 'x'));
    qimo::initExchange();  // the trust store is built once, before the clock runs
    const std::string url = fmt::format("https://127.0.0.1:{}/", server.port());

    for (int atOnce : {1, 16}) {
        qimo::bench::report("runExchange", exchanges, atOnce, [&] {
            asio::io_context io(1);
            int failed = 0;
            for (int t = 0; t < atOnce; ++t) {
                const int count = exchanges / atOnce + (t < exchanges % atOnce ? 1 : 0);
                asio::co_spawn(io, worker(url, count, failed), asio::detached);
            }
            io.run();
            return failed;
        });
    }
    return 0;
}

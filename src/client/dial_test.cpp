#include "client/dial.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace qimo {
namespace {

using namespace std::chrono_literals;

TEST(Dial, EachAddressGetsAFairShareOfWhatIsLeft) {
    struct Case {
        std::chrono::steady_clock::duration left;
        std::size_t remaining;
        std::chrono::steady_clock::duration share;
    };
    for (const Case& c : {
             Case{30s, 1, 30s},  // the last address takes what is left
             Case{30s, 2, 15s},  // two: half each
             Case{30s, 3, 10s},
             Case{10s, 100, 2s},  // many: two seconds each, the later ones what remains
             Case{3s, 4, 2s}, Case{1500ms, 4, 1500ms},  // less than two seconds left: all of it
         }) {
        EXPECT_EQ(addressShare(c.left, c.remaining), c.share)
            << std::chrono::duration_cast<std::chrono::milliseconds>(c.left).count() << " ms, "
            << c.remaining << " addresses";
    }
}

// Nagle's algorithm would hold a request written right after the TLS handshake's last flight until
// the peer acknowledged that flight: a round trip more per exchange on a real network.
TEST(Dial, ConnectedSocketSendsSmallWritesAtOnce) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor listener(
        io, {boost::asio::ip::make_address("127.0.0.1"), std::uint16_t{0}});
    const std::uint16_t port = listener.local_endpoint().port();
    boost::asio::ip::tcp::socket socket(io);
    HopClock clock(io.get_executor(), socket);
    clock.expireAt(HopClock::Clock::now() + 10s);
    DialOutcome outcome;
    outcome.kind = DialOutcome::Kind::lookupFailed;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            outcome = co_await dial(socket, "127.0.0.1", port, {}, clock);
            io.stop();  // the clock's timer would keep run() going
        },
        boost::asio::detached);
    io.run();
    ASSERT_EQ(outcome.kind, DialOutcome::Kind::connected);
    boost::asio::ip::tcp::no_delay noDelay;
    socket.get_option(noDelay);
    EXPECT_TRUE(noDelay.value());
}

}  // namespace
}  // namespace qimo

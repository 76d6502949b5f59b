/*
 * Checks the error texts character by character, calling the building blocks directly with no
 * network involved. The tests nest the helpers as failureErrors does, with a cause inside a dial
 * text inside the connect failure, so a change in any layer shows in the final strings. Several
 * expected texts include the system's own English messages.
 */
#include "client/exchange_errors.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace qimo {
namespace {

using Peer = ExchangeFailure::Peer;

TEST(ExchangeErrors, ConnectCauses) {
    EXPECT_EQ(connectCauseText(ECONNREFUSED), "connect: connection refused");
    EXPECT_EQ(connectCauseText(ETIMEDOUT), "i/o timeout");
    // These two codes have no fixed text and take the system's, with its first letter lowered: "No
    // route to host" becomes "no route to host".
    EXPECT_EQ(connectCauseText(EHOSTUNREACH), "connect: no route to host");
    EXPECT_EQ(connectCauseText(ENETUNREACH), "connect: network is unreachable");
}

TEST(ExchangeErrors, SocketCauses) {
    EXPECT_EQ(socketCauseText(EMFILE), "socket: too many open files");
    EXPECT_EQ(socketCauseText(ENFILE), "socket: too many open files in system");
    EXPECT_EQ(dialErrorText(Peer::proxy, "127.0.0.1:8080", socketCauseText(EMFILE)),
              "proxyconnect tcp: dial tcp 127.0.0.1:8080: socket: too many open files");
}

TEST(ExchangeErrors, AddressForms) {
    EXPECT_EQ(socketAddressText("127.0.0.1", 9), "127.0.0.1:9");
    // The colons in "::1" bring the brackets, without which the port could not be told from the
    // address.
    EXPECT_EQ(socketAddressText("::1", 443), "[::1]:443");
}

TEST(ExchangeErrors, ConnectFailureIsTwoEntriesAndMarksTheProxy) {
    auto direct = connectFailure("https://h/p?q=1", dialErrorText(Peer::target, "127.0.0.1:9",
                                                                  connectCauseText(ECONNREFUSED)));
    // Stops the test if the list is short, as the lines below index both entries.
    ASSERT_EQ(direct.size(), 2u);
    EXPECT_EQ(direct[0].text(), "dial tcp 127.0.0.1:9: connect: connection refused");
    EXPECT_EQ(direct[1].text(),
              "Get \"https://h/p?q=1\": dial tcp 127.0.0.1:9: connect: connection refused");

    // The proxy mark is part of the connect text, so it appears in both entries, and in the second
    // one after the URL.
    auto proxied =
        connectFailure("https://h/", dialErrorText(Peer::proxy, "127.0.0.1:9", "i/o timeout"));
    ASSERT_EQ(proxied.size(), 2u);
    EXPECT_EQ(proxied[0].text(), "proxyconnect tcp: dial tcp 127.0.0.1:9: i/o timeout");
    EXPECT_EQ(proxied[1].text(),
              "Get \"https://h/\": proxyconnect tcp: dial tcp 127.0.0.1:9: i/o timeout");

    EXPECT_EQ(lookupErrorText(Peer::proxy, "gw.example", "no such host"),
              "proxyconnect tcp: dial tcp: lookup gw.example: no such host");
    EXPECT_EQ(lookupErrorText(Peer::target, "h.example", "i/o timeout"),
              "dial tcp: lookup h.example: i/o timeout");
}

TEST(ExchangeErrors, TunnelAndDeadlineTexts) {
    EXPECT_EQ(tunnelRefusedText("127.0.0.1:3128", "407 Proxy Authentication Required"),
              "proxy 127.0.0.1:3128 refused the tunnel: 407 Proxy Authentication Required");
    // 1500 ms is shown as "1.5s", while the whole 10 seconds below have no decimals.
    EXPECT_EQ(deadlineText(Peer::target, "127.0.0.1:443", std::chrono::milliseconds(1500)),
              "connection to 127.0.0.1:443: i/o timeout (deadline 1.5s after connect)");
    EXPECT_EQ(deadlineText(Peer::proxy, "127.0.0.1:3128", std::chrono::seconds(10)),
              "connection to proxy 127.0.0.1:3128: i/o timeout (deadline 10s after connect)");
}

}  // namespace
}  // namespace qimo

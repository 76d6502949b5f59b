#pragma once

// Runs an io_context's handlers on the test's own thread until a condition holds, for at most
// limit (a wait, not a measurement): false when it never held.

#include <chrono>

#include <boost/asio/io_context.hpp>

namespace qimo::testing_support {

template <class Condition>
bool runUntil(boost::asio::io_context& io, Condition condition,
              std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        io.restart();
        io.run_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace qimo::testing_support

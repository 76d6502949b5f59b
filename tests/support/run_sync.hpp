#pragma once

// Runs a coroutine to its end on an io_context of its own, on the calling thread: the way a test
// calls code written as coroutines.

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace qimo::testing {

template <class T>
T runSync(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    std::optional<T> result;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(task), [&](const std::exception_ptr& error, T value) {
        if (error) {
            failure = error;
        } else {
            result.emplace(std::move(value));
        }
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    if (!result) throw std::logic_error("the coroutine never finished");
    return std::move(*result);
}

}  // namespace qimo::testing

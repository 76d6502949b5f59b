/*
 * Turns a cancellation of the awaiting coroutine into an exception.
 */
#include "client/cancellation.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace qimo {

namespace asio = boost::asio;

asio::awaitable<void> throwIfCancelled() {
    // Coroutines joined by co_await on an awaitable share one cancellation state, so this sees the
    // caller's.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted, "exchange cancelled");
    }
}

}  // namespace qimo

#pragma once

// The one check a wait that ended in error makes: whether it ended because the awaiting
// coroutine was cancelled.

#include <boost/asio/awaitable.hpp>

namespace qimo {

// Throws boost::system::system_error with operation_aborted, as Asio's own operations do, when
// the awaiting coroutine has been cancelled (its cancellation state); returns otherwise.
boost::asio::awaitable<void> throwIfCancelled();

}  // namespace qimo

#pragma once

// A few threads that make blocking name lookups for coroutines on any io_context. The waiter
// suspends rather than blocks, and may give its lookup up (its deadline, its cancellation) while a
// thread is still making it: the late answer is then dropped, and a lookup given up before a
// thread took it is never made.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/name_resolver.hpp"

namespace qimo {

// One blocking lookup, made on a pool thread: the system's in the service, a slow or failing one in
// the tests.
using BlockingLookup = std::function<LookupResult(const std::string& host, std::uint16_t port)>;

struct NameLookupPool;

// At most threads threads, each started when a lookup finds none idle. Destroying the pool makes
// the lookups still queued and waits for its threads.
std::shared_ptr<NameLookupPool> makeNameLookupPool(std::size_t threads, BlockingLookup lookup);

// lookUpHost's contract, on pool.
boost::asio::awaitable<LookupResult> lookUpHostIn(NameLookupPool& pool, std::string host,
                                                  std::uint16_t port,
                                                  std::chrono::steady_clock::time_point deadline);

}  // namespace qimo

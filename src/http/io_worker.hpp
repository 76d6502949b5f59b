#pragma once

// One I/O thread of a server and its io_context, with the connections that live on it. Everything
// of a connection happens on its worker's thread, so nothing here needs a lock.

#include <array>
#include <cstddef>
#include <thread>
#include <unordered_set>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/slot_policy.hpp"

namespace qimo {

class Connection;

// The most one read of a request head (or of what a closing connection still receives) takes
// from the socket: the size of the thread's head space.
inline constexpr std::size_t kHeadReadSize = std::size_t{16} * 1024;

struct IoWorker {
    IoWorker(std::size_t workerIndex, SlotPolicy& policy)
        : index(workerIndex), slots(policy, workerIndex) {
        // A socket object makes the context's reactor, and so its descriptors, now: made lazily
        // at the first accepted connection, it would fail exactly when descriptors have run out,
        // inside the accept, and end the accept loop.
        boost::asio::ip::tcp::socket makeReactorNow(ioc);
    }

    const std::size_t index;
    // Declared before the io_context so they outlive it: connections released while the context
    // is torn down still remove themselves.
    std::unordered_set<Connection*> connections;
    // Those that could be closed to free a slot at the cap.
    WorkerSlots slots;

    // Where request heads are read first, shared by the thread's connections: a connection keeps
    // in a buffer of its own only what a read leaves over (a head cut short, a body, a pipelined
    // request), so a request that arrives whole costs no buffer of its own.
    std::array<char, kHeadReadSize> headSpace{};

    boost::asio::io_context ioc{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keepRunning{
        ioc.get_executor()};
    // Checks the connections' deadlines every so often: one timer per thread, not per connection.
    boost::asio::steady_timer sweepTimer{ioc};
    std::thread thread;
};

}  // namespace qimo

#pragma once

// One I/O thread of a server and its io_context, with the connections that live on it. Everything
// of a connection happens on its worker's thread, so nothing here needs a lock.

#include <cstddef>
#include <thread>
#include <unordered_set>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>

namespace qimo {

class Connection;

// The base by which a connection that could make room sits in one of its worker's two lists
// (it unlinks itself when it goes).
using RoomHook =
    boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;
using RoomList = boost::intrusive::list<Connection, boost::intrusive::base_hook<RoomHook>,
                                        boost::intrusive::constant_time_size<false>>;

struct IoWorker {
    explicit IoWorker(std::size_t workerIndex) : index(workerIndex) {
        // A socket object makes the context's reactor, and so its descriptors, now: made lazily
        // at the first accepted connection, it would fail exactly when descriptors have run out,
        // inside the accept, and end the accept loop.
        boost::asio::ip::tcp::socket makeReactorNow(ioc);
    }

    const std::size_t index;
    // Declared before the io_context so they outlive it: connections released while the context
    // is torn down still remove themselves.
    std::unordered_set<Connection*> connections;
    // Connections that were served and now wait (idle between requests, or lingering after their
    // last answer), in the order they began to wait.
    RoomList served;
    // Connections whose request head is arriving (or has not begun to), ordered by when it began.
    RoomList heads;

    boost::asio::io_context ioc{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keepRunning{
        ioc.get_executor()};
    // Checks the connections' deadlines every so often: one timer per thread, not per connection.
    boost::asio::steady_timer sweepTimer{ioc};
    std::thread thread;
};

}  // namespace qimo

#pragma once

// Internal to the fakes: an io_context run by a few threads for the life of a fake.

#include <thread>
#include <vector>

#include <fcntl.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace qimo::fakes::detail {

class IoThreads {
  public:
    // Two threads suit the small test machines and keep a slow responder from stalling others.
    explicit IoThreads(int threads = 2)
        : context_(threads), work_(boost::asio::make_work_guard(context_)) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
    }
    ~IoThreads() { stop(); }
    IoThreads(const IoThreads&) = delete;
    IoThreads& operator=(const IoThreads&) = delete;

    boost::asio::io_context& context() { return context_; }

    // Stops the loop and joins; pending handlers (and the connections they own) are destroyed
    // with the io_context, i.e. when this object goes.
    void stop() {
        work_.reset();
        context_.stop();
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
        threads_.clear();
    }

  private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// Asio opens sockets without FD_CLOEXEC; a program the test starts (the service, tinyproxy) must
// not inherit them, or a socket the fake closes would stay open in the child.
inline void closeOnExec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace qimo::fakes::detail

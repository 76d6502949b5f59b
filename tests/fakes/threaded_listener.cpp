/*
 * Accepts loopback connections and hands each to a serve callback on its own thread. The acceptor
 * thread polls the listening socket together with a pipe; the destructor writes to that pipe to
 * end it. The mutex guards the list of open connections, shared by the acceptor, the connection
 * threads and the destructor. Shutdown runs in a fixed order: acceptor, sockets, connection
 * threads, descriptors.
 */
#include "fakes/threaded_listener.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qimo::fakes::detail {

namespace {

[[noreturn]] void listenerFailed(const char* what) {
    throw std::runtime_error(std::string("fakes: threaded listener: ") + what + ": " +
                             std::strerror(errno));
}

}  // namespace

struct ThreadedListener::Impl {
    std::function<void(int)> serve;
    int listener = -1;
    int stopPipe[2] = {-1, -1};
    std::uint16_t port = 0;
    std::mutex mutex;
    std::vector<int> connections;  // open ones, so that the destructor can end their waits
    std::vector<std::thread> threads;
    std::thread acceptor;

    explicit Impl(std::function<void(int)> s) : serve(std::move(s)) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener < 0) listenerFailed("socket");
        // Port 0, from the zeroed struct, lets the kernel pick a free one, which getsockname reads
        // back below.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
            listenerFailed("bind");
        if (::listen(listener, 16) != 0) listenerFailed("listen");
        socklen_t length = sizeof addr;
        if (::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
            listenerFailed("getsockname");
        port = ntohs(addr.sin_port);
        if (::pipe2(stopPipe, O_CLOEXEC) != 0) listenerFailed("pipe");
        // Started last, since accept() uses the listener and the pipe at once.
        acceptor = std::thread([this] { accept(); });
    }

    ~Impl() {
        const char stop = 's';
        [[maybe_unused]] const ssize_t written = ::write(stopPipe[1], &stop, 1);
        // Once the acceptor is joined nothing adds to connections or threads, so the loop over
        // threads needs no lock. The lock must be dropped before those joins: run() takes it to
        // finish.
        acceptor.join();
        {
            const std::lock_guard lock(mutex);
            for (int fd : connections) ::shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& thread : threads) thread.join();
        ::close(listener);
        ::close(stopPipe[0]);
        ::close(stopPipe[1]);
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void accept() {
        for (;;) {
            pollfd waits[2] = {{listener, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0 && errno != EINTR) return;
            // Checked before the listener, so a stop wins over a waiting connection. After EINTR
            // both revents are still 0 and the loop polls again.
            if ((waits[1].revents & POLLIN) != 0) return;
            if ((waits[0].revents & POLLIN) == 0) continue;
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            const std::lock_guard lock(mutex);
            connections.push_back(fd);
            threads.emplace_back([this, fd] { run(fd); });
        }
    }

    void run(int fd) {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        serve(fd);
        // Erasing and closing under one lock keeps the destructor from shutting down a descriptor
        // number that was closed and reused.
        const std::lock_guard lock(mutex);
        std::erase(connections, fd);
        ::close(fd);
    }
};

ThreadedListener::ThreadedListener(std::function<void(int fd)> serve)
    : impl_(std::make_unique<Impl>(std::move(serve))) {}
ThreadedListener::~ThreadedListener() = default;
std::uint16_t ThreadedListener::port() const { return impl_->port; }

}  // namespace qimo::fakes::detail

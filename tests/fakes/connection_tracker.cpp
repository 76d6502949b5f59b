/*
 * Keeps an entry for each accepted socket and derives the counts from these entries under one
 * mutex. A connection leaves the current count when the kernel reports the client's close or when
 * closed() is called, whichever comes first; the peerClosed flag keeps it from being subtracted
 * twice.
 */
#include "fakes/connection_tracker.hpp"

#include <algorithm>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace qimo::fakes::detail {

namespace {

// True once the peer has sent FIN or RST, whatever is still unread in our receive buffer.
bool peerHasClosed(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    // A socket that cannot be queried counts as closed.
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return true;
    switch (info.tcpi_state) {
        case TCP_CLOSE_WAIT:
        case TCP_LAST_ACK:
        case TCP_CLOSE:
        case TCP_CLOSING:
        case TCP_TIME_WAIT:
            return true;
        default:
            return false;
    }
}

}  // namespace

void ConnectionTracker::refreshLocked() const {
    for (auto& [id, entry] : open_) {
        if (!entry.peerClosed && peerHasClosed(entry.fd)) {
            entry.peerClosed = true;
            --current_;
        }
    }
}

std::uint64_t ConnectionTracker::opened(int fd) {
    std::lock_guard lock(mutex_);
    // Refreshed before the new socket is counted: a client that closes one connection and then
    // opens another gives a peak of 1, not 2.
    refreshLocked();
    const std::uint64_t id = nextId_++;
    open_.emplace(id, Entry{fd, false});
    ++total_;
    ++current_;
    peak_ = std::max(peak_, current_);
    return id;
}

void ConnectionTracker::closed(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    const auto it = open_.find(id);
    if (it == open_.end()) return;
    // If a refresh has already seen the client go, the count was lowered then.
    if (!it->second.peerClosed) --current_;
    open_.erase(it);
}

std::size_t ConnectionTracker::total() const {
    std::lock_guard lock(mutex_);
    return total_;
}

std::size_t ConnectionTracker::current() const {
    std::lock_guard lock(mutex_);
    refreshLocked();
    return current_;
}

std::size_t ConnectionTracker::peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

}  // namespace qimo::fakes::detail

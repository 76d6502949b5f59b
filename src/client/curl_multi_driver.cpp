#include "client/curl_multi_driver.hpp"

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

namespace qimo {

namespace asio = boost::asio;

struct WatchedSocket {
    explicit WatchedSocket(asio::io_context& io) : descriptor(io) {}
    curl_socket_t fd = CURL_SOCKET_BAD;  // curl's number for it
    bool own = false;                    // made by openSocket (else one curl made itself)
    bool open = true;
    int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits curl asked for last
    bool readWaiting = false;
    bool writeWaiting = false;
    // Bumped when curl stops watching: waits started before end without doing anything, so a
    // new watch begun before their aborted handlers run is not mistaken for them.
    std::uint64_t generation = 0;
    std::shared_ptr<OpenedSocket> opened;  // own sockets only
    asio::posix::stream_descriptor descriptor;
};

asio::execution_context::id CurlMultiDriver::id;

CurlMultiDriver::CurlMultiDriver(asio::io_context& io)
    : asio::execution_context::service(io), io_(io), timer_(io) {
    // Services are shut down and destroyed in the reverse order of their making: making a
    // descriptor here registers the descriptor service before this one, so it outlives ours.
    {
        asio::posix::stream_descriptor registerService(io);
    }
    multi_ = curl_multi_init();
    if (multi_ == nullptr) throw std::bad_alloc();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlMultiDriver::onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlMultiDriver::onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

CurlMultiDriver::~CurlMultiDriver() {
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

CurlMultiDriver& CurlMultiDriver::of(const asio::any_io_executor& executor) {
    const auto* io = executor.target<asio::io_context::executor_type>();
    if (io == nullptr) throw std::invalid_argument("exchanges need an io_context executor");
    return asio::use_service<CurlMultiDriver>(io->context());
}

bool CurlMultiDriver::add(CURL* easy, std::function<void(CURLcode)> done) {
    if (shutDown_) return false;
    auto [at, inserted] = transfers_.emplace(easy, std::move(done));
    if (!inserted) return false;
    // Adding sets curl's timer to zero; the transfer starts when that timer runs out.
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
        transfers_.erase(at);
        return false;
    }
    return true;
}

void CurlMultiDriver::remove(CURL* easy) {
    auto at = transfers_.find(easy);
    if (at == transfers_.end()) return;
    // Out of the map first: removing may call back into us (sockets closed, timer changed).
    auto done = std::move(at->second);
    transfers_.erase(at);
    if (multi_ != nullptr) curl_multi_remove_handle(multi_, easy);
}

std::shared_ptr<OpenedSocket> CurlMultiDriver::openSocket(const curl_sockaddr& address,
                                                          std::string dialled) {
    const int fd = ::socket(address.family, address.socktype | SOCK_CLOEXEC, address.protocol);
    if (fd < 0) return nullptr;
    // The number was free, so whatever we still watched under it is gone.
    forgetClosed(fd);

    auto socket = std::make_shared<WatchedSocket>(io_);
    socket->fd = fd;
    socket->own = true;
    boost::system::error_code error;
    socket->descriptor.assign(fd, error);
    if (error) {
        ::close(fd);
        errno = error.value();
        return nullptr;
    }
    socket->opened = std::make_shared<OpenedSocket>();
    socket->opened->fd = fd;
    socket->opened->address = std::move(dialled);
    own_[fd] = socket;
    return socket->opened;
}

int CurlMultiDriver::closeSocket(curl_socket_t fd) {
    // Marked and unregistered before closing: the number may be reused at once.
    forgetClosed(fd);
    return ::close(fd);
}

void CurlMultiDriver::forgetClosed(curl_socket_t number) {
    if (auto at = own_.find(number); at != own_.end()) {
        auto socket = at->second;
        own_.erase(at);
        socket->opened->open = false;
        socket->opened->onEvent = nullptr;
        retire(*socket);
    }
    if (auto at = foreign_.find(number); at != foreign_.end()) {
        auto socket = at->second;
        retire(*socket);
    }
}

void CurlMultiDriver::retire(WatchedSocket& socket) {
    // curl forgets it now, so it may go as soon as we let it.
    unassign(socket);
    socket.open = false;
    socket.wanted = 0;
    ++socket.generation;
    socket.readWaiting = socket.writeWaiting = false;
    // Out of the reactor without closing: curl closes its descriptors itself.
    socket.descriptor.release();
    if (!socket.own) {
        if (auto at = foreign_.find(socket.fd);
            at != foreign_.end() && at->second.get() == &socket) {
            foreign_.erase(at);
        }
    }
}

// A descriptor curl made itself: the threaded resolver's wake-up socket pair, which name lookups
// need. curl closes it itself, never through CURLOPT_CLOSESOCKETFUNCTION, and announces that with
// CURL_POLL_REMOVE just before (libcurl calls Curl_multi_closed first, so that an event loop can
// still take the descriptor out of epoll). So it is watched as it is, without a copy, and let go
// without being closed at REMOVE; the resolver test checks that REMOVE does come first.
std::shared_ptr<WatchedSocket> CurlMultiDriver::watchForeign(curl_socket_t fd) {
    auto socket = std::make_shared<WatchedSocket>(io_);
    socket->fd = fd;
    boost::system::error_code error;
    socket->descriptor.assign(fd, error);
    // Unwatched, curl's timer still gets the work done, only later.
    if (error) return nullptr;
    foreign_[fd] = socket;
    ++stats_.foreignWatched;
    return socket;
}

// curl no longer wants the socket watched: waits end now. Our own socket stays ours until curl
// closes it; curl's own descriptor is let go.
void CurlMultiDriver::stopWatching(WatchedSocket& socket) {
    if (socket.own) {
        socket.wanted = 0;
        ++socket.generation;
        socket.readWaiting = socket.writeWaiting = false;
        boost::system::error_code ignored;
        socket.descriptor.cancel(ignored);
        return;
    }
    if (::fcntl(socket.fd, F_GETFD) >= 0) ++stats_.foreignOpenAtRemove;
    retire(socket);
}

void CurlMultiDriver::assign(const std::shared_ptr<WatchedSocket>& socket) {
    curl_multi_assign(multi_, socket->fd, socket.get());
    assigned_[socket->fd] = socket;
}

void CurlMultiDriver::unassign(WatchedSocket& socket) {
    auto at = assigned_.find(socket.fd);
    if (at == assigned_.end() || at->second.get() != &socket) return;
    // Cleared in curl too: a callback for this number later (curl's entry may outlive the
    // descriptor) then comes without a pointer and is looked up afresh.
    if (multi_ != nullptr) curl_multi_assign(multi_, socket.fd, nullptr);
    assigned_.erase(at);
}

int CurlMultiDriver::onSocket(CURL*, curl_socket_t fd, int what, void* self, void* socketData) {
    auto* driver = static_cast<CurlMultiDriver*>(self);
    // curl's pointer is never followed: it only picks the entry of assigned_ it was set from,
    // which keeps that socket alive until curl's REMOVE or until the pointer is cleared.
    std::shared_ptr<WatchedSocket> socket;
    if (auto at = driver->assigned_.find(fd);
        socketData != nullptr && at != driver->assigned_.end() && at->second.get() == socketData) {
        socket = at->second;
    }
    // A socket we retired since curl was given it is not the one curl means now.
    if (socket && !socket->open) socket = nullptr;

    if (what == CURL_POLL_REMOVE) {
        // curl drops its entry for the number after this call.
        if (socket) driver->stopWatching(*socket);
        driver->assigned_.erase(fd);
        return 0;
    }
    if (!socket) {
        // Inside this callback fd is open, so its number names the right socket.
        if (auto own = driver->own_.find(fd); own != driver->own_.end()) {
            socket = own->second;
        } else {
            socket = driver->watchForeign(fd);
            if (!socket) return 0;
        }
        driver->assign(socket);
    }
    socket->wanted = what & (CURL_POLL_IN | CURL_POLL_OUT);
    driver->watch(socket);
    return 0;
}

int CurlMultiDriver::onTimer(CURLM*, long timeoutMs, void* self) {
    auto* driver = static_cast<CurlMultiDriver*>(self);
    if (timeoutMs < 0) {
        driver->timer_.cancel();
        return 0;
    }
    // Even a zero timeout goes through the io_context: curl must not be re-entered from here.
    driver->timer_.expires_after(std::chrono::milliseconds(timeoutMs));
    driver->timer_.async_wait([driver](const boost::system::error_code& error) {
        if (!error) driver->socketAction(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
}

void CurlMultiDriver::watch(const std::shared_ptr<WatchedSocket>& socket) {
    if (socket->wanted & CURL_POLL_IN) wait(socket, false);
    if (socket->wanted & CURL_POLL_OUT) wait(socket, true);
}

void CurlMultiDriver::wait(const std::shared_ptr<WatchedSocket>& socket, bool forWrite) {
    bool& waiting = forWrite ? socket->writeWaiting : socket->readWaiting;
    if (waiting) return;
    waiting = true;
    socket->descriptor.async_wait(
        forWrite ? asio::posix::descriptor_base::wait_write
                 : asio::posix::descriptor_base::wait_read,
        [this, socket, forWrite,
         generation = socket->generation](const boost::system::error_code& error) {
            if (generation != socket->generation) return;  // ended by a REMOVE or a close
            (forWrite ? socket->writeWaiting : socket->readWaiting) = false;
            if (!socket->open || error == asio::error::operation_aborted) return;
            const int mask = forWrite ? CURL_POLL_OUT : CURL_POLL_IN;
            if ((socket->wanted & mask) == 0) return;  // curl lost interest meanwhile
            if (socket->opened && socket->opened->onEvent) socket->opened->onEvent();
            socketAction(socket->fd, error ? CURL_CSELECT_ERR
                                           : (forWrite ? CURL_CSELECT_OUT : CURL_CSELECT_IN));
            if (socket->open && (socket->wanted & mask) != 0) wait(socket, forWrite);
        });
}

void CurlMultiDriver::socketAction(curl_socket_t fd, int events) {
    if (shutDown_) return;
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    finishTransfers();
}

void CurlMultiDriver::finishTransfers() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        const CURLcode code = message->data.result;
        curl_multi_remove_handle(multi_, easy);
        auto at = transfers_.find(easy);
        if (at == transfers_.end()) continue;
        auto done = std::move(at->second);
        transfers_.erase(at);
        // Posted, so the waiting coroutine resumes outside this loop.
        asio::post(io_, [done = std::move(done), code] { done(code); });
    }
}

void CurlMultiDriver::shutdown() {
    shutDown_ = true;
    // The transfers' done functions own what waits for them (the coroutines, in the end), and
    // letting that go may call back into remove() and closeSocket(): take them out first.
    auto transfers = std::move(transfers_);
    transfers_.clear();
    for (auto& [easy, done] : transfers) curl_multi_remove_handle(multi_, easy);
    transfers.clear();
    timer_.cancel();
    std::vector<std::shared_ptr<WatchedSocket>> watched;
    watched.reserve(own_.size() + foreign_.size());
    for (auto& [fd, socket] : own_) watched.push_back(socket);
    for (auto& [fd, socket] : foreign_) watched.push_back(socket);
    for (auto& socket : watched) retire(*socket);
    own_.clear();
    foreign_.clear();
    assigned_.clear();
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
}

}  // namespace qimo

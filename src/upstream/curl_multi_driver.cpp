#include "upstream/curl_multi_driver.hpp"

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace qimo {

namespace asio = boost::asio;

struct WatchedSocket {
    explicit WatchedSocket(asio::io_context& io) : descriptor(io) {}
    curl_socket_t fd = CURL_SOCKET_BAD;  // curl's number for it
    bool own = false;        // made by openSocket (else curl's own, watched through a dup)
    bool open = true;
    int wanted = 0;          // CURL_POLL_IN / CURL_POLL_OUT bits curl asked for last
    bool readWaiting = false;
    bool writeWaiting = false;
    dev_t device = 0;        // identity of a foreign descriptor's file
    ino_t inode = 0;
    std::shared_ptr<OpenedSocket> opened;  // own sockets only
    asio::posix::stream_descriptor descriptor;
};

namespace {

bool identify(int fd, dev_t& device, ino_t& inode) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return false;
    device = status.st_dev;
    inode = status.st_ino;
    return true;
}

// Whether the number still names the socket we watch: curl closes some descriptors without
// telling us (its own ones, and even ours on some failure paths), and the number then comes
// back for something else.
bool sameFile(const WatchedSocket& socket) {
    dev_t device = 0;
    ino_t inode = 0;
    return identify(socket.fd, device, inode) && device == socket.device && inode == socket.inode;
}

}  // namespace

bool stillOpen(const OpenedSocket& socket) {
    dev_t device = 0;
    ino_t inode = 0;
    return socket.open && identify(socket.fd, device, inode) && device == socket.device &&
           inode == socket.inode;
}

asio::execution_context::id CurlMultiDriver::id;

CurlMultiDriver::CurlMultiDriver(asio::io_context& io)
    : asio::execution_context::service(io), io_(io), timer_(io) {
    // Services are shut down and destroyed in the reverse order of their making: making a
    // descriptor here registers the descriptor service before this one, so it outlives ours.
    { asio::posix::stream_descriptor registerService(io); }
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
    if (auto stale = foreign_.find(fd); stale != foreign_.end()) retire(stale->second);

    auto socket = std::make_shared<WatchedSocket>(io_);
    socket->fd = fd;
    socket->own = true;
    boost::system::error_code error;
    if (!identify(fd, socket->device, socket->inode)) error.assign(errno, boost::system::system_category());
    if (!error) socket->descriptor.assign(fd, error);
    if (error) {
        ::close(fd);
        errno = error.value();
        return nullptr;
    }
    socket->opened = std::make_shared<OpenedSocket>();
    socket->opened->fd = fd;
    socket->opened->device = socket->device;
    socket->opened->inode = socket->inode;
    socket->opened->address = std::move(dialled);
    own_[fd] = socket;
    return socket->opened;
}

int CurlMultiDriver::closeSocket(curl_socket_t fd) {
    // Marked and unregistered before closing: the number may be reused at once.
    forgetClosed(fd);
    return ::close(fd);
}

void CurlMultiDriver::forgetClosed(int number) {
    auto at = own_.find(number);
    if (at == own_.end()) return;
    auto socket = at->second;
    own_.erase(at);
    socket->opened->open = false;
    socket->opened->onEvent = nullptr;
    retire(socket);
}

void CurlMultiDriver::retire(const std::shared_ptr<WatchedSocket>& socket) {
    socket->open = false;
    socket->wanted = 0;
    boost::system::error_code ignored;
    if (socket->own) {
        socket->descriptor.release();  // curl closes it
    } else {
        socket->descriptor.close(ignored);  // our dup
        if (auto at = foreign_.find(socket->fd); at != foreign_.end() && at->second == socket) {
            foreign_.erase(at);
        }
    }
}

int CurlMultiDriver::onSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    auto* driver = static_cast<CurlMultiDriver*>(self);
    // Inside this callback fd is open, so its number names the right socket.
    std::shared_ptr<WatchedSocket> socket;
    if (auto at = driver->own_.find(fd); at != driver->own_.end()) {
        if (sameFile(*at->second)) {
            socket = at->second;
        } else {
            driver->forgetClosed(fd);
        }
    }
    if (!socket) {
        if (auto foreign = driver->foreign_.find(fd); foreign != driver->foreign_.end()) {
            if (sameFile(*foreign->second)) {
                socket = foreign->second;
            } else {
                driver->retire(foreign->second);
            }
        }
    }

    if (what == CURL_POLL_REMOVE) {
        if (socket) {
            socket->wanted = 0;
            if (socket->own) {
                // Nothing may go on waiting: curl may close the socket without telling us.
                boost::system::error_code ignored;
                socket->descriptor.cancel(ignored);
            } else {
                driver->retire(socket);
            }
        }
        return 0;
    }

    if (!socket) {
        // A descriptor curl made itself (the threaded resolver's wake-up pair): watched through
        // a dup, so that closing ours never touches curl's. If that fails, curl's timer still
        // gets the work done, only later.
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return 0;
        driver->forgetClosed(copy);
        socket = std::make_shared<WatchedSocket>(driver->io_);
        socket->fd = fd;
        boost::system::error_code error;
        if (!identify(fd, socket->device, socket->inode)) {
            ::close(copy);
            return 0;
        }
        socket->descriptor.assign(copy, error);
        if (error) {
            ::close(copy);
            return 0;
        }
        driver->foreign_[fd] = socket;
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
        [this, socket, forWrite](const boost::system::error_code& error) {
            (forWrite ? socket->writeWaiting : socket->readWaiting) = false;
            if (!socket->open || error == asio::error::operation_aborted) return;
            const int mask = forWrite ? CURL_POLL_OUT : CURL_POLL_IN;
            if ((socket->wanted & mask) == 0) return;  // curl lost interest meanwhile
            if (!socket->own && !sameFile(*socket)) {
                retire(socket);
                return;
            }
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
    for (auto& [fd, socket] : own_) watched.push_back(socket);
    for (auto& [fd, socket] : foreign_) watched.push_back(socket);
    for (auto& socket : watched) retire(socket);
    own_.clear();
    foreign_.clear();
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
}

}  // namespace qimo

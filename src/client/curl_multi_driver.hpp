#pragma once

// One libcurl multi handle per io_context, driven by the io_context's own reactor: curl says
// which descriptors it wants watched and when its timer runs out, Asio waits for them, and no
// thread ever blocks on a transfer. Everything here runs on the one thread that runs the
// io_context; nothing is thread-safe beyond that.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include <curl/curl.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace qimo {

// A descriptor being watched for curl; curl hands it back as the socket callback's socket
// pointer (curl_multi_assign).
struct WatchedSocket;

// A socket made for a transfer through CURLOPT_OPENSOCKETFUNCTION. The transfer keeps it to
// learn when the connection is up; onEvent runs on every readiness event of the socket.
struct OpenedSocket {
    int fd = -1;
    std::string address;  // "ip:port" that is dialled
    bool open = true;     // false once curl has closed it (its number may then name another socket)
    std::function<void()> onEvent;
};

class CurlMultiDriver : public boost::asio::execution_context::service {
  public:
    static boost::asio::execution_context::id id;

    explicit CurlMultiDriver(boost::asio::io_context& io);
    ~CurlMultiDriver() override;
    CurlMultiDriver(const CurlMultiDriver&) = delete;
    CurlMultiDriver& operator=(const CurlMultiDriver&) = delete;

    // The driver of the io_context behind executor (made on first use). Throws
    // std::invalid_argument when the executor does not belong to an io_context.
    static CurlMultiDriver& of(const boost::asio::any_io_executor& executor);

    boost::asio::io_context& context() { return io_; }

    // Starts a transfer. done runs once, later, from the io_context (never from inside this
    // call), with libcurl's result; the easy handle is out of the multi handle by then.
    // False when the transfer could not be added (done is then never called).
    bool add(CURL* easy, std::function<void(CURLcode)> done);

    // Takes a transfer out before it finished; its done never runs. Nothing for an easy handle
    // that is not in.
    void remove(CURL* easy);

    // For CURLOPT_OPENSOCKETFUNCTION / CURLOPT_CLOSESOCKETFUNCTION. openSocket returns null
    // with errno set when no socket could be made.
    std::shared_ptr<OpenedSocket> openSocket(const curl_sockaddr& address, std::string dialled);
    int closeSocket(curl_socket_t fd);

    std::size_t transfersInFlight() const { return transfers_.size(); }

    // What the driver has seen of descriptors that curl made itself.
    struct Stats {
        std::uint64_t foreignWatched = 0;
        std::uint64_t foreignOpenAtRemove = 0;  // still open when curl said to stop watching
    };
    const Stats& stats() const { return stats_; }

  private:
    void shutdown() override;

    static int onSocket(CURL* easy, curl_socket_t fd, int what, void* self, void* socketData);
    static int onTimer(CURLM* multi, long timeoutMs, void* self);
    std::shared_ptr<WatchedSocket> watchForeign(curl_socket_t fd);
    void stopWatching(WatchedSocket& socket);
    void watch(const std::shared_ptr<WatchedSocket>& socket);
    void wait(const std::shared_ptr<WatchedSocket>& socket, bool forWrite);
    void retire(WatchedSocket& socket);
    // Gives curl the socket as its pointer for the socket's number, and takes it back.
    void assign(const std::shared_ptr<WatchedSocket>& socket);
    void unassign(WatchedSocket& socket);
    // Drops our socket under that number: curl closed it (or the kernel gave the number out again,
    // which means the same).
    void forgetClosed(curl_socket_t number);
    void socketAction(curl_socket_t fd, int events);
    void finishTransfers();

    boost::asio::io_context& io_;
    boost::asio::steady_timer timer_;
    CURLM* multi_ = nullptr;
    bool shutDown_ = false;
    std::unordered_map<CURL*, std::function<void(CURLcode)>> transfers_;
    // The sockets we made, while open, and the descriptors of curl's own being watched; by number,
    // which names them only while they are open: looked up from inside curl's callbacks (where
    // curl holds the descriptor open) and when the kernel hands out a number (which was free).
    std::unordered_map<curl_socket_t, std::shared_ptr<WatchedSocket>> own_;
    std::unordered_map<curl_socket_t, std::shared_ptr<WatchedSocket>> foreign_;
    // Every socket curl holds a pointer to (curl_multi_assign), by number, until curl's REMOVE for
    // that number or until the pointer is cleared: curl's pointer never outlives what it names.
    std::unordered_map<curl_socket_t, std::shared_ptr<WatchedSocket>> assigned_;
    Stats stats_;
};

}  // namespace qimo

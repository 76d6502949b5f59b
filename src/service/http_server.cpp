#include "service/http_server.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "service/request_rules.hpp"
#include "service/request_target.hpp"

namespace qimo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// No endpoint reads a body; a modest one is read and dropped so the connection stays usable.
constexpr std::uint64_t kBodyLimit = 1024 * 1024;
// After the last answer on a connection, what the client still sends is read and dropped up to this
// much, so that closing does not reset the connection before the client has read the answer.
constexpr std::size_t kDrainLimit = 1024 * 1024;
constexpr auto kFirstBackoff = std::chrono::milliseconds(5);
constexpr auto kMaxBackoff = std::chrono::milliseconds(1000);

// "Date" header value, formatted once per second per I/O thread.
const std::string& httpDate() {
    thread_local std::time_t cachedSecond = -1;
    thread_local std::string cached;
    std::time_t now = std::time(nullptr);
    if (now != cachedSecond) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        char text[64];
        std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        cached.assign(text, n);
        cachedSecond = now;
    }
    return cached;
}

// The standard small text answers for requests that never reach a handler.
HttpResponse plainError(int status) {
    auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
    return HttpResponse{status, "text/plain; charset=utf-8",
                        fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()))};
}

bool isResourceExhaustion(const error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    int value = ec.value();
    return value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM;
}

}  // namespace

struct HttpServer::Impl {
    ServerConfig config;
    Handler handler;
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    asio::steady_timer backoffTimer{ioc};
    std::chrono::milliseconds backoff{0};
    std::uint16_t boundPort = 0;
    std::vector<std::thread> ioThreads;

    std::atomic<std::size_t> inFlight{0};
    std::atomic<bool> draining{false};

    std::mutex workMutex;
    std::condition_variable workDone;
    std::size_t workInFlight = 0;

    void accept();
    void runIo();
    void workStarted() {
        std::lock_guard lock(workMutex);
        ++workInFlight;
    }
    void workFinished() {
        std::lock_guard lock(workMutex);
        --workInFlight;
        workDone.notify_all();
    }
};

namespace {

class Connection;

struct WorkerTask {
    std::shared_ptr<Connection> connection;
    DeferredWork work;
    bool head = false;
    bool keepAlive = false;
    int version = 11;
};

void* runWorker(void* arg);

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(HttpServer::Impl& server, tcp::socket socket)
        : server_(server), socket_(std::move(socket)) {}

    void start() { readNext(); }

    HttpServer::Impl& serverRef() { return server_; }
    tcp::socket::executor_type executor() { return socket_.get_executor(); }

    // Writes an answer; runs on the connection's strand.
    void respond(const HttpResponse& response, bool head, bool keepAlive, int version) {
        head_.clear();
        auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(response.status)));
        fmt::format_to(std::back_inserter(head_),
                       "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nDate: {}\r\nContent-Length: {}\r\n",
                       response.status, std::string_view(reason.data(), reason.size()),
                       response.contentType, httpDate(), response.body.size());
        if (!keepAlive) {
            head_ += "Connection: close\r\n";
        } else if (version == 10) {
            head_ += "Connection: keep-alive\r\n";
        }
        for (const auto& [name, value] : response.headers) {
            fmt::format_to(std::back_inserter(head_), "{}: {}\r\n", name, value);
        }
        head_ += "\r\n";
        // A HEAD answer carries the headers of the would-be body, Content-Length included, and no
        // body.
        body_ = head ? std::string() : response.body;
        keepAlive_ = keepAlive;

        std::array<asio::const_buffer, 2> buffers{asio::buffer(head_), asio::buffer(body_)};
        asio::async_write(socket_, buffers,
                          [self = shared_from_this()](error_code ec, std::size_t) {
                              self->onWritten(ec);
                          });
    }

private:
    void readNext() {
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        parser_->body_limit(kBodyLimit);
        http::async_read_header(socket_, buffer_, *parser_,
                                [self = shared_from_this()](error_code ec, std::size_t) {
                                    self->onHeader(ec);
                                });
    }

    void onHeader(error_code ec) {
        if (ec) return onReadError(ec);
        if (parser_->is_done()) return handle();

        auto& request = parser_->get();
        if (beast::iequals(request[http::field::expect], "100-continue")) {
            head_ = "HTTP/1.1 100 Continue\r\n\r\n";
            asio::async_write(socket_, asio::buffer(head_),
                              [self = shared_from_this()](error_code writeError, std::size_t) {
                                  if (writeError) return self->closeNow();
                                  self->readBody();
                              });
            return;
        }
        readBody();
    }

    void readBody() {
        http::async_read(socket_, buffer_, *parser_,
                         [self = shared_from_this()](error_code ec, std::size_t) {
                             if (ec) return self->onReadError(ec);
                             self->handle();
                         });
    }

    void onReadError(error_code ec) {
        if (ec.category() != http::make_error_code(http::error::end_of_stream).category() ||
            ec == http::error::end_of_stream || ec == http::error::partial_message ||
            ec == http::error::short_read) {
            return closeNow();  // the client went away
        }
        int status = 400;
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) status = 431;
        if (ec == http::error::body_limit) status = 413;
        respond(plainError(status), false, false, 11);
    }

    void handle() {
        auto& message = parser_->get();
        int version = static_cast<int>(message.version());
        bool keepAlive = message.keep_alive();
        bool head = message.method() == http::verb::head;

        if (version / 10 != 1) return respond(plainError(505), head, false, 11);
        // HTTP/1.1 requires a Host header.
        if (version == 11 && message.find(http::field::host) == message.end()) {
            return respond(plainError(400), head, false, version);
        }
        auto target = splitTarget(std::string_view(message.target().data(), message.target().size()));
        if (!target) return respond(plainError(400), head, false, version);

        HttpRequest request{std::string(message.method_string()), std::move(target->path),
                            std::move(target->query), std::string(message[http::field::authorization])};
        ++server_.inFlight;
        counted_ = true;
        parser_.reset();  // the answer no longer needs the message

        HandlerOutcome outcome;
        try {
            outcome = server_.handler(request);
        } catch (const std::exception& e) {
            logf("http: 处理 {} 时发生异常: {}", request.path, e.what());
            outcome = internalErrorResponse();
        } catch (...) {
            logf("http: 处理 {} 时发生未知异常", request.path);
            outcome = internalErrorResponse();
        }

        if (auto* immediate = std::get_if<HttpResponse>(&outcome)) {
            return respond(*immediate, head, keepAlive, version);
        }
        startWorker(std::move(std::get<DeferredWork>(outcome)), head, keepAlive, version);
    }

    // Deferred work gets a thread of its own: it may block on upstream exchanges for many seconds
    // and must never wait for another request's work.
    void startWorker(DeferredWork work, bool head, bool keepAlive, int version) {
        auto* task = new WorkerTask{shared_from_this(), std::move(work), head, keepAlive, version};
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        pthread_attr_setstacksize(&attributes, server_.config.workerStackBytes);
        server_.workStarted();
        pthread_t thread;
        int rc = pthread_create(&thread, &attributes, &runWorker, task);
        pthread_attr_destroy(&attributes);
        if (rc != 0) {
            delete task;
            server_.workFinished();
            logf("http: 无法创建工作线程: {}", std::strerror(rc));
            respond(internalErrorResponse(), head, false, version);
        }
    }

    void onWritten(error_code ec) {
        if (counted_) {
            counted_ = false;
            --server_.inFlight;
        }
        if (ec) return closeNow();
        if (keepAlive_) return readNext();
        // Half-close, then read until the client closes so the answer is not lost to a reset.
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        drained_ = 0;
        drain();
    }

    void drain() {
        buffer_.consume(buffer_.size());
        socket_.async_read_some(buffer_.prepare(16 * 1024),
                                [self = shared_from_this()](error_code ec, std::size_t n) {
                                    self->drained_ += n;
                                    if (ec || self->drained_ > kDrainLimit) return self->closeNow();
                                    self->drain();
                                });
    }

    void closeNow() {
        error_code ignored;
        socket_.close(ignored);
    }

    HttpServer::Impl& server_;
    tcp::socket socket_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::string head_;
    std::string body_;
    bool keepAlive_ = false;
    bool counted_ = false;  // the request being answered counts as in flight
    std::size_t drained_ = 0;
};

void* runWorker(void* arg) {
    std::unique_ptr<WorkerTask> task(static_cast<WorkerTask*>(arg));
    HttpServer::Impl* server = nullptr;
    {
        HttpResponse response;
        try {
            response = task->work();
        } catch (const std::exception& e) {
            logf("http: 处理请求时发生异常: {}", e.what());
            response = internalErrorResponse();
        } catch (...) {
            logf("http: 处理请求时发生未知异常");
            response = internalErrorResponse();
        }
        std::shared_ptr<Connection> connection = std::move(task->connection);
        server = &connection->serverRef();
        asio::post(connection->executor(),
                   [connection, response = std::move(response), head = task->head,
                    keepAlive = task->keepAlive, version = task->version]() {
                       connection->respond(response, head, keepAlive, version);
                   });
        task.reset();  // the work's captures go before the server may be torn down
    }
    server->workFinished();
    return nullptr;
}

}  // namespace

void HttpServer::Impl::accept() {
    acceptor.async_accept(asio::make_strand(ioc), [this](error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;
        if (!ec) {
            backoff = std::chrono::milliseconds(0);
            error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            std::make_shared<Connection>(*this, std::move(socket))->start();
            return accept();
        }
        if (isResourceExhaustion(ec)) {
            // Out of descriptors: an immediate retry would spin, so wait a little longer each time.
            backoff = backoff.count() == 0 ? kFirstBackoff : std::min(backoff * 2, kMaxBackoff);
            logf("http: accept 失败: {}; {}ms 后重试", ec.message(), backoff.count());
            backoffTimer.expires_after(backoff);
            backoffTimer.async_wait([this](error_code timerError) {
                if (!timerError) accept();
            });
            return;
        }
        accept();  // e.g. a connection reset before it was accepted
    });
}

void HttpServer::Impl::runIo() {
    for (;;) {
        try {
            ioc.run();
            return;
        } catch (const std::exception& e) {
            logf("http: I/O 线程异常: {}", e.what());
        }
    }
}

Result<std::unique_ptr<HttpServer>> HttpServer::listen(const ServerConfig& config, Handler handler) {
    auto impl = std::make_unique<Impl>();
    impl->config = config;
    impl->handler = std::move(handler);

    auto failure = [&](std::string_view step, const error_code& ec) {
        bool v6 = config.host.find(':') != std::string::npos;
        return fail("listen tcp {}{}{}:{}: {}: {}", v6 ? "[" : "", config.host, v6 ? "]" : "", config.port,
                    step, ec.message());
    };
    auto tryBind = [&](const tcp::endpoint& endpoint, error_code& ec) {
        impl->acceptor.open(endpoint.protocol(), ec);
        if (ec) return;
        if (endpoint.protocol() == tcp::v6()) impl->acceptor.set_option(asio::ip::v6_only(false), ec);
        if (ec) return;
        impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (ec) return;
        impl->acceptor.bind(endpoint, ec);
    };

    error_code ec;
    if (!config.host.empty()) {
        auto address = asio::ip::make_address(config.host, ec);
        if (ec) return failure("parse address", ec);
        tryBind(tcp::endpoint(address, config.port), ec);
    } else {
        tryBind(tcp::endpoint(asio::ip::address_v6::any(), config.port), ec);
    }
    if (config.host.empty() && (ec == asio::error::address_family_not_supported ||
                                ec == boost::system::errc::address_not_available)) {
        // No IPv6 here: all IPv4 interfaces then.
        error_code ignored;
        impl->acceptor.close(ignored);
        ec.clear();
        tryBind(tcp::endpoint(asio::ip::address_v4::any(), config.port), ec);
    }
    if (ec) return failure("bind", ec);
    impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return failure("listen", ec);
    impl->boundPort = impl->acceptor.local_endpoint(ec).port();

    impl->accept();
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
    impl_->ioc.stop();
    for (auto& thread : impl_->ioThreads) thread.join();
    std::unique_lock lock(impl_->workMutex);
    impl_->workDone.wait(lock, [this] { return impl_->workInFlight == 0; });
}

std::uint16_t HttpServer::port() const { return impl_->boundPort; }

std::size_t HttpServer::requestsInFlight() const { return impl_->inFlight.load(); }

bool HttpServer::draining() const { return impl_->draining.load(); }

void HttpServer::beginDrain() {
    if (impl_->draining.exchange(true)) return;
    asio::post(impl_->ioc, [impl = impl_.get()] {
        error_code ignored;
        impl->acceptor.close(ignored);
        impl->backoffTimer.cancel();
    });
}

void HttpServer::start() {
    unsigned count = std::max(1u, impl_->config.ioThreads);
    for (unsigned i = 0; i < count; ++i) impl_->ioThreads.emplace_back([this] { impl_->runIo(); });
}

void HttpServer::serveForever() {
    start();
    for (auto& thread : impl_->ioThreads) thread.join();
}

}  // namespace qimo

#include "service/http_server.hpp"

#include <algorithm>
#include <csignal>
#include <exception>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "base/log.hpp"
#include "base/text_form.hpp"
#include "service/http_connection.hpp"
#include "service/server_impl.hpp"

namespace qimo {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

std::unique_ptr<IoWorker> makeWorker() { return std::make_unique<IoWorker>(); }

std::vector<std::unique_ptr<IoWorker>> makeWorkers(unsigned count) {
    std::vector<std::unique_ptr<IoWorker>> workers;
    for (unsigned i = 0; i < std::max(1u, count); ++i) workers.push_back(makeWorker());
    return workers;
}

const char* signalName(int number) {
    switch (number) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        default:
            return "?";
    }
}

void runIo(asio::io_context& ioc) {
    for (;;) {
        try {
            ioc.run();
            return;
        } catch (const std::exception& e) {
            logf("http: I/O 线程异常: {}", e.what());
        }
    }
}

}  // namespace

HttpServer::Impl::Impl(const ServerConfig& serverConfig, Handler serverHandler)
    : config(serverConfig),
      handler(std::move(serverHandler)),
      workers(makeWorkers(serverConfig.ioThreads)),
      acceptor(controlWorker().ioc),
      backoffTimer(controlWorker().ioc),
      graceTimer(controlWorker().ioc) {}

IoWorker& HttpServer::Impl::nextConnectionWorker() {
    IoWorker& worker = *workers[nextWorker];
    nextWorker = (nextWorker + 1) % workers.size();
    return worker;
}

void HttpServer::Impl::requestFinished() {
    if (requests.finished()) asio::post(controlWorker().ioc, [this] { finishDrainIfIdle(); });
}

void HttpServer::Impl::connectionClosed(bool teardown) {
    --openConnections;
    if (!teardown && acceptPaused.load())
        asio::post(controlWorker().ioc, [this] { resumeAccepting(); });
}

void HttpServer::Impl::connectionSheddable(IoWorker& worker) {
    // Room an accept asked for but found nobody to make: the first connection that can make it
    // does, unless connections have gone meanwhile.
    for (std::size_t owed = roomOwed.load(); owed > 0;) {
        if (roomOwed.compare_exchange_weak(owed, owed - 1)) {
            asio::post(worker.ioc, [this, &worker] {
                if (openConnections.load() > config.maxConnections && !worker.sheddable.empty()) {
                    worker.sheddable.front().shed();
                }
            });
            break;
        }
    }
    if (acceptPaused.load()) asio::post(controlWorker().ioc, [this] { resumeAccepting(); });
}

bool HttpServer::Impl::anySheddable() const {
    return std::any_of(workers.begin(), workers.end(), [](const auto& worker) {
        return worker->oldestSheddable.load() != IoWorker::kNoneSheddable;
    });
}

void HttpServer::Impl::resumeAccepting() {
    if (!acceptPaused.exchange(false)) return;
    if (parked) {
        // The client accepted at the cap goes first, once there is room or something to close.
        if (openConnections.load() > config.maxConnections && !makeRoom()) return pauseAccepting();
        startConnection(std::move(*parked), *parkedOn);
        parked.reset();
    }
    if (acceptor.is_open() && !requests.draining()) accept();
}

// No room and nothing to close: accepting waits for a connection to go or to become one that can
// be closed. The flag is set before looking again, so a change in between is seen either here or
// by the connection that changed (which then resumes accepting).
void HttpServer::Impl::pauseAccepting() {
    acceptPaused.store(true);
    const std::size_t limit = config.maxConnections + (parked ? 1 : 0);
    if (openConnections.load() >= limit && !anySheddable()) return;
    asio::post(controlWorker().ioc, [this] { resumeAccepting(); });
}

// Over the cap: the connection that has waited longest without a request being worked on goes.
// False when there is none. Any thread.
bool HttpServer::Impl::makeRoom() {
    IoWorker* holder = nullptr;
    auto oldest = IoWorker::kNoneSheddable;
    for (auto& worker : workers) {
        const auto since = worker->oldestSheddable.load();
        if (since < oldest) {
            oldest = since;
            holder = worker.get();
        }
    }
    if (holder == nullptr) return false;
    asio::post(holder->ioc, [this, holder] {
        if (!holder->sheddable.empty()) return holder->sheddable.front().shed();
        // Earlier sheds of a burst emptied this worker's list before this one ran: the room is
        // made with the next oldest, wherever it is, or by the next connection that can make it.
        if (!makeRoom()) ++roomOwed;
    });
    return true;
}

void HttpServer::Impl::startConnection(tcp::socket socket, IoWorker& target) {
    asio::post(target.ioc, [this, &target, socket = std::move(socket)]() mutable {
        std::make_shared<Connection>(*this, target, std::move(socket))->start();
    });
}

void HttpServer::Impl::accept() {
    // At the cap with nothing that could make room, new clients wait in the listen queue.
    if (openConnections.load() >= config.maxConnections && !anySheddable()) return pauseAccepting();
    // The socket is made on the next worker's context: the connection lives on that thread.
    IoWorker& target = nextConnectionWorker();
    acceptor.async_accept(target.ioc, [this, &target](error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (!ec) {
            backoff.succeeded();
            error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            if (++openConnections > config.maxConnections && !makeRoom()) {
                // What could have made room became busy while the accept was under way: this
                // client waits, unread, for the next room.
                parked.emplace(std::move(socket));
                parkedOn = &target;
                return pauseAccepting();
            }
            startConnection(std::move(socket), target);
            return accept();
        }
        AcceptBackoff::Step step = backoff.failed(ec.value());
        if (step.delay.count() == 0) return accept();
        if (step.log) logf("http: accept 失败: {}; {}ms 后重试", ec.message(), step.delay.count());
        backoffTimer.expires_after(step.delay);
        backoffTimer.async_wait([this](error_code timerError) {
            if (!timerError && acceptor.is_open()) accept();
        });
    });
}

// Deadlines are checked a few times per shortest limit, and at least once a second: a limit is
// kept to within that much, at the cost of one timer per thread instead of one per connection.
std::chrono::milliseconds HttpServer::Impl::sweepInterval() const {
    const FrontLimits& limits = config.limits;
    const auto shortest = std::min({limits.header, limits.idle, limits.write});
    return std::clamp(shortest / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

void HttpServer::Impl::sweep(IoWorker& worker) {
    worker.sweepTimer.expires_after(sweepInterval());
    worker.sweepTimer.async_wait([this, &worker](error_code ec) {
        if (ec) return;
        const auto now = Connection::Clock::now();
        std::vector<Connection*> due;
        for (Connection* connection : worker.connections) {
            if (connection->pastDeadline(now)) due.push_back(connection);
        }
        // Closing changes the set (the connection may go): work on the copy.
        for (Connection* connection : due) {
            if (worker.connections.contains(connection)) connection->onDeadline();
        }
        sweep(worker);
    });
}

void HttpServer::Impl::waitForSignal() {
    if (!signals) return;  // only the main listener takes signals
    signals->async_wait([this](error_code ec, int number) {
        if (ec) return;
        if (!requests.draining()) {
            startDrain(fmt::format("收到信号 {}", signalName(number)));
            return waitForSignal();
        }
        logf("再次收到信号 {}，立即停止", signalName(number));
        endDrain();
    });
}

void HttpServer::Impl::startDrain(std::string_view reason) {
    if (requests.draining()) return;
    const bool idle = requests.beginDrain();
    drainStart = std::chrono::steady_clock::now();
    drainStartTicks.store(drainStart.time_since_epoch().count());
    error_code ignored;
    acceptor.close(ignored);
    backoffTimer.cancel();
    closeParked();
    logf("{}，停止接收新连接，等待 {} 个进行中的请求 (最长 {})", reason, requests.inFlight(),
         formatDuration(config.shutdownGrace));
    for (auto& worker : workers) {
        asio::post(worker->ioc, [w = worker.get()] {
            // Closing changes the set (the connection may go): work on a copy.
            std::vector<Connection*> open(w->connections.begin(), w->connections.end());
            for (Connection* connection : open) {
                if (w->connections.contains(connection)) connection->closeIfIdle();
            }
        });
    }
    graceTimer.expires_after(config.shutdownGrace);
    graceTimer.async_wait([this](error_code ec) {
        if (!ec) endDrain();
    });
    if (idle) endDrain();
}

void HttpServer::Impl::closeParked() {
    if (!parked) return;
    parked.reset();
    --openConnections;
}

void HttpServer::Impl::finishDrainIfIdle() {
    if (requests.draining() && !drainEnded && requests.inFlight() == 0) endDrain();
}

void HttpServer::Impl::endDrain() {
    if (drainEnded) return;
    drainEnded = true;
    requests.beginDrain();  // a drain ended at once counts as begun
    error_code ignored;
    acceptor.close(ignored);
    backoffTimer.cancel();
    closeParked();
    graceTimer.cancel();
    if (signals) signals->cancel(ignored);
    report.abandoned = requests.inFlight();
    report.completed = requests.completedInDrain();
    auto took = std::chrono::steady_clock::now() - drainStart;
    if (drainStart == std::chrono::steady_clock::time_point{}) took = {};
    logf("停止完成: {} 个请求已完成, {} 个被放弃, 用时 {}", report.completed, report.abandoned,
         formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(took)));
    // Each worker closes what is left open and stops; work still running is abandoned with its
    // context.
    for (auto& worker : workers) {
        asio::post(worker->ioc, [w = worker.get()] {
            std::vector<Connection*> open(w->connections.begin(), w->connections.end());
            for (Connection* connection : open) {
                if (w->connections.contains(connection)) connection->closeNow();
            }
            w->ioc.stop();
        });
    }
}

void HttpServer::Impl::joinThreads() {
    if (threadsJoined) return;
    for (auto& worker : workers) {
        if (worker->thread.joinable()) worker->thread.join();
    }
    threadsJoined = true;
}

Result<std::unique_ptr<HttpServer>> HttpServer::listen(const ServerConfig& config,
                                                       Handler handler) {
    auto impl = std::make_unique<Impl>(config, std::move(handler));
    auto& acceptor = impl->acceptor;

    auto failure = [&](std::string_view step, const error_code& ec) {
        bool v6 = config.host.find(':') != std::string::npos;
        return fail("listen tcp {}{}{}:{}: {}: {}", v6 ? "[" : "", config.host, v6 ? "]" : "",
                    config.port, step, ec.message());
    };
    auto tryBind = [&](const tcp::endpoint& endpoint, error_code& ec) {
        acceptor.open(endpoint.protocol(), ec);
        if (ec) return;
        if (endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
        if (ec) return;
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (ec) return;
        acceptor.bind(endpoint, ec);
    };

    error_code ec;
    if (!config.host.empty()) {
        auto address = asio::ip::make_address(config.host, ec);
        if (ec) return failure("parse address", ec);
        tryBind(tcp::endpoint(address, config.port), ec);
    } else {
        tryBind(tcp::endpoint(asio::ip::address_v6::any(), config.port), ec);
        if (ec == asio::error::address_family_not_supported ||
            ec == boost::system::errc::address_not_available) {
            // No IPv6 here: all IPv4 interfaces then.
            error_code ignored;
            acceptor.close(ignored);
            ec.clear();
            tryBind(tcp::endpoint(asio::ip::address_v4::any(), config.port), ec);
        }
    }
    if (ec) return failure("bind", ec);
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return failure("listen", ec);
    impl->boundPort = acceptor.local_endpoint(ec).port();

    if (config.handleSignals) {
        impl->signals.emplace(impl->controlWorker().ioc, SIGTERM, SIGINT);
        impl->waitForSignal();
    }
    impl->accept();
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
    for (auto& worker : impl_->workers) worker->ioc.stop();
    impl_->joinThreads();
}

std::uint16_t HttpServer::port() const { return impl_->boundPort; }

void HttpServer::start() {
    if (impl_->threadsStarted) return;
    impl_->threadsStarted = true;
    for (auto& worker : impl_->workers) {
        impl_->sweep(*worker);
        worker->thread = std::thread([w = worker.get()] { runIo(w->ioc); });
    }
}

DrainReport HttpServer::wait() {
    impl_->joinThreads();
    return impl_->report;
}

DrainReport HttpServer::serveForever() {
    start();
    return wait();
}

std::size_t HttpServer::requestsInFlight() const { return impl_->requests.inFlight(); }

FrontStats HttpServer::frontStats() const {
    const Impl& impl = *impl_;
    return FrontStats{
        impl.openConnections.load(), impl.headerTimeouts.load(), impl.idleTimeouts.load(),
        impl.writeTimeouts.load(),   impl.shed.load(),           impl.clientsGone.load()};
}

bool HttpServer::draining() const { return impl_->requests.draining(); }

std::chrono::steady_clock::duration HttpServer::drainElapsed() const {
    const std::chrono::steady_clock::rep start = impl_->drainStartTicks.load();
    if (start == 0) return {};
    return std::chrono::steady_clock::now() -
           std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(start));
}

void HttpServer::beginDrain() {
    asio::post(impl_->controlWorker().ioc, [impl = impl_.get()] { impl->startDrain("停止服务"); });
}

void HttpServer::endDrainNow() {
    asio::post(impl_->controlWorker().ioc, [impl = impl_.get()] { impl->endDrain(); });
}

}  // namespace qimo

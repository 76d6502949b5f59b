#include "http/server.hpp"

#include <algorithm>
#include <csignal>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/host_form.hpp"
#include "base/log.hpp"
#include "base/text_form.hpp"
#include "http/accept_backoff.hpp"
#include "http/connection.hpp"
#include "http/connection_host.hpp"
#include "http/io_worker.hpp"

namespace qimo {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

std::vector<std::unique_ptr<IoWorker>> makeWorkers(unsigned count, SlotPolicy& slots) {
    std::vector<std::unique_ptr<IoWorker>> workers;
    for (unsigned i = 0; i < std::max(1u, count); ++i)
        workers.push_back(std::make_unique<IoWorker>(i, slots));
    return workers;
}

SlotPolicy::Config slotConfig(const ServerConfig& config) {
    return SlotPolicy::Config{config.maxConnections, headGrace(config.limits.header),
                              config.descriptors, std::max(1u, config.ioThreads)};
}

// Calls act on each of the worker's connections that pick selects, on its thread. Acting may
// close a connection and so change the set: the ones picked are copied first, and each is acted on
// only while it is still there.
template <typename Pick, typename Act>
void forEachConnection(IoWorker& worker, Pick pick, Act act) {
    std::vector<Connection*> picked;
    for (Connection* connection : worker.connections) {
        if (pick(*connection)) picked.push_back(connection);
    }
    for (Connection* connection : picked) {
        if (worker.connections.contains(connection)) act(*connection);
    }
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

constexpr auto everyConnection = [](const Connection&) { return true; };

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

// The server's inner state: the accepting, the steps of the slot rules and the drain, all on
// workers[0], and what the connections report to (ConnectionHost).
struct HttpServer::Impl final : ConnectionHost {
    // Declared before the acceptor and timers (on workers[0]) so they go before their context.
    std::vector<std::unique_ptr<IoWorker>> workers;
    std::size_t nextWorker = 0;

    tcp::acceptor acceptor;
    asio::steady_timer backoffTimer;
    AcceptBackoff backoff;
    asio::steady_timer slotTimer;
    std::uint16_t boundPort = 0;
    std::optional<asio::signal_set> signals;
    asio::steady_timer graceTimer;

    bool drainEnded = false;  // on workers[0]
    std::chrono::steady_clock::time_point drainStart;
    // drainStart for other threads (the admin listener's scrape); 0 until the drain begins.
    std::atomic<std::chrono::steady_clock::rep> drainStartTicks{0};
    DrainReport report;  // read after the I/O threads have ended
    bool threadsStarted = false;
    bool threadsJoined = false;

    Impl(const ServerConfig& config, Handler handler);
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() = default;

    IoWorker& controlWorker() { return *workers.front(); }
    IoWorker& nextConnectionWorker();

    void requestFinished() override;
    void connectionClosed(bool quietly) override;
    void slotListJoined() override;

    void accept();
    // Carries out a step of the slot rules.
    void follow(SlotPolicy::Step step);
    void seekSlot();
    void startConnection(tcp::socket socket, IoWorker& target);
    void sweep(IoWorker& worker);
    std::chrono::milliseconds sweepInterval() const;
    void waitForSignal();
    // On workers[0].
    void startDrain(std::string_view reason);
    void stopAccepting();
    void finishDrainIfIdle();
    void endDrain();
    void joinThreads();
};

HttpServer::Impl::Impl(const ServerConfig& serverConfig, Handler serverHandler)
    : ConnectionHost(serverConfig, std::move(serverHandler), slotConfig(serverConfig)),
      workers(makeWorkers(serverConfig.ioThreads, slots)),
      acceptor(controlWorker().ioc),
      backoffTimer(controlWorker().ioc),
      slotTimer(controlWorker().ioc),
      graceTimer(controlWorker().ioc) {}

IoWorker& HttpServer::Impl::nextConnectionWorker() {
    IoWorker& worker = *workers[nextWorker];
    nextWorker = (nextWorker + 1) % workers.size();
    return worker;
}

void HttpServer::Impl::requestFinished() {
    if (requests.finished()) asio::post(controlWorker().ioc, [this] { finishDrainIfIdle(); });
}

void HttpServer::Impl::connectionClosed(bool quietly) {
    slots.closed();
    if (!quietly && slots.clientWaiting()) asio::post(controlWorker().ioc, [this] { seekSlot(); });
}

void HttpServer::Impl::slotListJoined() {
    if (slots.clientWaiting()) asio::post(controlWorker().ioc, [this] { seekSlot(); });
}

void HttpServer::Impl::seekSlot() { follow(slots.seek(Connection::Clock::now())); }

void HttpServer::Impl::startConnection(tcp::socket socket, IoWorker& target) {
    asio::post(target.ioc, [this, &target, socket = std::move(socket)]() mutable {
        std::make_shared<Connection>(*this, target, std::move(socket))->start();
    });
}

// Below the cap every client is accepted as it comes; at the cap the next one is left in the
// listen queue until a slot is freed for it.
void HttpServer::Impl::accept() {
    if (!acceptor.is_open() || requests.draining()) return;
    if (slots.full()) return follow(slots.atCap());
    // The socket is made on the next worker's context: the connection lives on that thread.
    IoWorker& target = nextConnectionWorker();
    acceptor.async_accept(target.ioc, [this, &target](error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (!ec) {
            backoff.succeeded();
            // Counted from here to the close of its socket, exactly once each way.
            slots.opened();
            error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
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

// At the cap nothing is closed to free a slot until a client actually waits for it; the steps are
// the slot rules' (slot_policy.hpp), the threads and timers here.
void HttpServer::Impl::follow(SlotPolicy::Step step) {
    if (!acceptor.is_open() || requests.draining()) return slots.stop();
    switch (step.kind) {
        case SlotPolicy::Step::Kind::none:
            return;
        case SlotPolicy::Step::Kind::accept:
            slotTimer.cancel();
            return accept();
        case SlotPolicy::Step::Kind::watch:
            acceptor.async_wait(tcp::acceptor::wait_read, [this](error_code ec) {
                if (ec || !acceptor.is_open()) return;
                follow(slots.clientArrived(Connection::Clock::now()));
            });
            return;
        case SlotPolicy::Step::Kind::ask: {
            IoWorker& worker = *workers.at(step.worker);
            asio::post(worker.ioc, [this, &worker] {
                const SlotAnswer answer = worker.slots.freeSlot(Connection::Clock::now());
                asio::post(controlWorker().ioc, [this, index = worker.index, answer] {
                    follow(slots.answered(index, answer, Connection::Clock::now()));
                });
            });
            return;
        }
        case SlotPolicy::Step::Kind::recheckLater:
            // Heads pass their grace, and upstream work gives descriptors back, without telling
            // anyone: while a client waits, the threads are asked again every so often.
            slotTimer.expires_after(slots.recheckInterval());
            slotTimer.async_wait([this](error_code ec) {
                if (!ec) follow(slots.recheck(Connection::Clock::now()));
            });
            return;
    }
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
        forEachConnection(
            worker, [now](const Connection& connection) { return connection.pastDeadline(now); },
            [](Connection& connection) { connection.onDeadline(); });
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
    stopAccepting();
    logf("{}，停止接收新连接，等待 {} 个进行中的请求 (最长 {})", reason, requests.inFlight(),
         formatDuration(config.shutdownGrace));
    for (auto& worker : workers) {
        asio::post(worker->ioc, [w = worker.get()] {
            forEachConnection(*w, everyConnection, [](Connection& c) { c.closeIfIdle(); });
        });
    }
    graceTimer.expires_after(config.shutdownGrace);
    graceTimer.async_wait([this](error_code ec) {
        if (!ec) endDrain();
    });
    if (idle) endDrain();
}

// Both ends of the drain: no client is taken, and no step of the slot rules is taken, any more.
void HttpServer::Impl::stopAccepting() {
    error_code ignored;
    acceptor.close(ignored);
    backoffTimer.cancel();
    slotTimer.cancel();
    slots.stop();
}

void HttpServer::Impl::finishDrainIfIdle() {
    if (requests.draining() && !drainEnded && requests.inFlight() == 0) endDrain();
}

void HttpServer::Impl::endDrain() {
    if (drainEnded) return;
    drainEnded = true;
    requests.beginDrain();  // a drain ended at once counts as begun
    stopAccepting();
    graceTimer.cancel();
    if (signals) {
        error_code ignored;
        signals->cancel(ignored);
    }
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
            forEachConnection(*w, everyConnection, [](Connection& c) { c.closeNow(); });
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
        return fail("listen tcp {}:{}: {}: {}", hostInAuthority(config.host), config.port, step,
                    ec.message());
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
    return FrontStats{impl.slots.open(),
                      impl.headerTimeouts.load(),
                      impl.idleTimeouts.load(),
                      impl.writeTimeouts.load(),
                      impl.shed.load(),
                      impl.clientsGone.load(),
                      impl.slots.maxConnections(),
                      acceptPaused()};
}

bool HttpServer::acceptPaused() const {
    return !impl_->requests.draining() && impl_->slots.paused(std::chrono::steady_clock::now());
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

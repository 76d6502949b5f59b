#include "service/http_server.hpp"

#include <algorithm>
#include <csignal>
#include <exception>
#include <string>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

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
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        default: return "?";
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
    // Read the drain flag first: a drain that begins after it re-checks the count itself.
    bool inDrain = drainBegun.load();
    if (inDrain) ++completedInDrain;
    if (--inFlight == 0 && inDrain) {
        asio::post(controlWorker().ioc, [this] { finishDrainIfIdle(); });
    }
}

void HttpServer::Impl::accept() {
    // The socket is made on the next worker's context: the connection lives on that thread.
    IoWorker& target = nextConnectionWorker();
    acceptor.async_accept(target.ioc, [this, &target](error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (!ec) {
            backoff.succeeded();
            error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            asio::post(target.ioc, [this, &target, socket = std::move(socket)]() mutable {
                std::make_shared<Connection>(*this, target, std::move(socket))->start();
            });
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

void HttpServer::Impl::waitForSignal() {
    signals->async_wait([this](error_code ec, int number) {
        if (ec) return;
        if (!drainBegun) {
            startDrain(fmt::format("收到信号 {}", signalName(number)));
            return waitForSignal();
        }
        logf("再次收到信号 {}，立即停止", signalName(number));
        endDrain();
    });
}

void HttpServer::Impl::startDrain(std::string_view reason) {
    if (drainBegun.exchange(true)) return;
    drainStart = std::chrono::steady_clock::now();
    error_code ignored;
    acceptor.close(ignored);
    backoffTimer.cancel();
    logf("{}，停止接收新连接，等待 {} 个进行中的请求 (最长 {})", reason, inFlight.load(),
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
    finishDrainIfIdle();
}

void HttpServer::Impl::finishDrainIfIdle() {
    if (drainBegun && !drainEnded && inFlight == 0) endDrain();
}

void HttpServer::Impl::endDrain() {
    if (drainEnded) return;
    drainEnded = true;
    drainBegun = true;  // a drain ended at once counts as begun
    error_code ignored;
    acceptor.close(ignored);
    backoffTimer.cancel();
    graceTimer.cancel();
    if (signals) signals->cancel(ignored);
    report.abandoned = inFlight.load();
    report.completed = completedInDrain.load();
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

Result<std::unique_ptr<HttpServer>> HttpServer::listen(const ServerConfig& config, Handler handler) {
    auto impl = std::make_unique<Impl>(config, std::move(handler));
    auto& acceptor = impl->acceptor;

    auto failure = [&](std::string_view step, const error_code& ec) {
        bool v6 = config.host.find(':') != std::string::npos;
        return fail("listen tcp {}{}{}:{}: {}: {}", v6 ? "[" : "", config.host, v6 ? "]" : "", config.port,
                    step, ec.message());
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
        if (ec == asio::error::address_family_not_supported || ec == boost::system::errc::address_not_available) {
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

std::size_t HttpServer::requestsInFlight() const { return impl_->inFlight.load(); }

bool HttpServer::draining() const { return impl_->drainBegun.load(); }

void HttpServer::beginDrain() {
    asio::post(impl_->controlWorker().ioc, [impl = impl_.get()] { impl->startDrain("停止服务"); });
}

void HttpServer::endDrainNow() {
    asio::post(impl_->controlWorker().ioc, [impl = impl_.get()] { impl->endDrain(); });
}

}  // namespace qimo

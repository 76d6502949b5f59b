#include "api/request_metrics.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "api/routes.hpp"

namespace qimo {

namespace {

using Clock = std::chrono::steady_clock;

// Finishes the count once: with the answer's status, or with 500 if the answer never came (the
// server answers 500 to a handler that throws).
class RequestCounting {
  public:
    RequestCounting(ApiMetrics& metrics, Endpoint endpoint)
        : metrics_(metrics), endpoint_(endpoint), start_(Clock::now()) {
        metrics_.requestStarted();
    }
    ~RequestCounting() {
        if (!finished_) finish(500);
    }
    RequestCounting(const RequestCounting&) = delete;
    RequestCounting& operator=(const RequestCounting&) = delete;

    void finish(int status) {
        finished_ = true;
        metrics_.requestFinished(endpoint_, status, Clock::now() - start_);
    }

    // The client left and the work was stopped: there is no status to count.
    void cancelled() {
        finished_ = true;
        metrics_.requestCancelled(endpoint_);
    }

  private:
    ApiMetrics& metrics_;
    Endpoint endpoint_;
    Clock::time_point start_;
    bool finished_ = false;
};

DeferredWork countedWork(std::shared_ptr<RequestCounting> counting, DeferredWork work) {
    std::exception_ptr failure;
    HttpResponse response;
    try {
        response = co_await std::move(work);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Work stopped because its client left ends this way too; anything else is the 500 the
        // server answers, which the destructor counts.
        auto state = co_await boost::asio::this_coro::cancellation_state;
        if (state.cancelled() != boost::asio::cancellation_type::none) counting->cancelled();
        std::rethrow_exception(failure);
    }
    counting->finish(response.status);
    co_return response;
}

}  // namespace

Handler countRequests(ApiMetrics& metrics, Handler inner) {
    return [&metrics, inner = std::move(inner)](const HttpRequest& request) -> HandlerOutcome {
        auto counting = std::make_shared<RequestCounting>(metrics, endpointOfPath(request.path));
        HandlerOutcome outcome = inner(request);
        if (auto* response = std::get_if<HttpResponse>(&outcome)) {
            counting->finish(response->status);
            return outcome;
        }
        // The count travels with the work and ends when the work's answer is made.
        return countedWork(std::move(counting), std::move(std::get<DeferredWork>(outcome)));
    };
}

}  // namespace qimo

#include "api/request_metrics.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "api/request_rules.hpp"
#include "api/routes.hpp"

namespace qimo {

namespace {

using Clock = std::chrono::steady_clock;

// Finishes the count once: with the answer's status, or with 500 if the answer never came (the
// server answers 500 to a handler that throws). A failure is kept with its request id and text.
class RequestCounting {
  public:
    // requestId must stay valid until the answer is counted or keepRequestId is called.
    RequestCounting(ApiMetrics& metrics, RecentFailures* failures, Endpoint endpoint,
                    std::string_view requestId)
        : metrics_(metrics),
          failures_(failures),
          endpoint_(endpoint),
          requestId_(requestId),
          start_(Clock::now()) {
        metrics_.requestStarted();
    }
    ~RequestCounting() {
        if (finished_) return;
        finished_ = true;
        metrics_.requestFinished(endpoint_, 500, Clock::now() - start_);
        remember(500, answerErrorText(internalErrorResponse().body));
    }
    RequestCounting(const RequestCounting&) = delete;
    RequestCounting& operator=(const RequestCounting&) = delete;

    void finish(const HttpResponse& response) {
        finished_ = true;
        metrics_.requestFinished(endpoint_, response.status, Clock::now() - start_);
        if (response.status >= 500) remember(response.status, answerErrorText(response.body));
    }

    // The client left and the work was stopped: there is no status to count.
    void cancelled() {
        finished_ = true;
        metrics_.requestCancelled(endpoint_);
        remember(0, "cancelled: the client left before the answer");
    }

    // Work that outlives the request's own object takes a copy of its id; answers made at once
    // (most of them) copy nothing.
    void keepRequestId() {
        ownedRequestId_ = requestId_;
        requestId_ = ownedRequestId_;
    }

  private:
    void remember(int status, std::string error) {
        if (failures_ == nullptr) return;
        failures_->record(RecentFailure{std::chrono::system_clock::now(), endpoint_, status,
                                        std::string(requestId_), std::move(error)});
    }

    ApiMetrics& metrics_;
    RecentFailures* failures_;
    Endpoint endpoint_;
    std::string_view requestId_;
    std::string ownedRequestId_;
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
    counting->finish(response);
    co_return response;
}

}  // namespace

Handler countRequests(ApiMetrics& metrics, Handler inner, RecentFailures* failures) {
    return [&metrics, failures,
            inner = std::move(inner)](const HttpRequest& request) -> HandlerOutcome {
        auto counting = std::make_shared<RequestCounting>(
            metrics, failures, endpointOfPath(request.path), request.tag.id);
        HandlerOutcome outcome = inner(request);
        if (auto* response = std::get_if<HttpResponse>(&outcome)) {
            counting->finish(*response);
            return outcome;
        }
        // The count travels with the work and ends when the work's answer is made.
        counting->keepRequestId();
        return countedWork(std::move(counting), std::move(std::get<DeferredWork>(outcome)));
    };
}

}  // namespace qimo

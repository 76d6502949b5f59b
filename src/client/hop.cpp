// One hop in flight: the transfer added to the io_context's multi handle, a steady timer for its
// limit, and the cancellation slot of the awaiting coroutine; the first of them to finish ends it.

#include "client/hop.hpp"

#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qimo {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// One hop in flight. Whichever of the transfer's end, the limit or a cancellation comes first
// completes the hop; the others then find it finished.
class HopRun : public std::enable_shared_from_this<HopRun> {
  public:
    using Completion = std::move_only_function<void(HopEnd)>;

    HopRun(CurlMultiDriver& driver, CURL* easy, Hop& hop, milliseconds timeout,
           asio::cancellation_slot slot, Completion complete)
        : driver_(driver),
          easy_(easy),
          hop_(hop),
          timeout_(timeout),
          deadline_(driver.context()),
          slot_(slot),
          complete_(std::move(complete)) {}

    void start() {
        hop_.start = Clock::now();
        std::weak_ptr<HopRun> weak = weak_from_this();
        hop_.onConnected = [weak] {
            if (auto self = weak.lock()) self->armDeadline();
        };
        if (slot_.is_connected()) {
            slot_.assign([weak](asio::cancellation_type) {
                if (auto self = weak.lock()) self->stop(HopEnd::cancel());
            });
        }
        armDeadline();
        auto self = shared_from_this();
        if (!driver_.add(easy_, [self](CURLcode code) { self->finish(HopEnd::finished(code)); })) {
            finish(HopEnd::finished(CURLE_OUT_OF_MEMORY));
        }
    }

  private:
    Clock::time_point limit() const {
        return (hop_.connectedAt ? *hop_.connectedAt : hop_.start) + timeout_;
    }

    void armDeadline() {
        if (finished_) return;
        deadline_.expires_at(limit());
        deadline_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
            if (!error) self->onDeadline();
        });
    }

    void onDeadline() {
        if (finished_) return;
        // The connection may have come up without an event of its own yet.
        noteConnection(hop_);
        if (Clock::now() < limit()) {
            armDeadline();
            return;
        }
        stop(HopEnd::timeout());
    }

    void stop(HopEnd end) {
        if (finished_) return;
        driver_.remove(easy_);
        finish(end);
    }

    void finish(HopEnd end) {
        if (finished_) return;
        finished_ = true;
        deadline_.cancel();
        hop_.onConnected = nullptr;
        if (slot_.is_connected()) slot_.clear();
        // Posted: the waiting coroutine resumes on its own turn, never inside a callback.
        asio::post(driver_.context(),
                   [complete = std::move(complete_), end]() mutable { complete(end); });
    }

    CurlMultiDriver& driver_;
    CURL* easy_;
    Hop& hop_;
    milliseconds timeout_;
    asio::steady_timer deadline_;
    asio::cancellation_slot slot_;
    Completion complete_;
    bool finished_ = false;
};

}  // namespace

asio::awaitable<HopEnd> driveHop(CurlMultiDriver& driver, CURL* easy, Hop& hop,
                                 milliseconds timeout) {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(HopEnd)>(
        [&driver, easy, &hop, timeout](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto run = std::make_shared<HopRun>(
                driver, easy, hop, timeout, slot,
                [handler = std::move(handler)](HopEnd end) mutable { std::move(handler)(end); });
            run->start();
        },
        asio::use_awaitable);
}

}  // namespace qimo

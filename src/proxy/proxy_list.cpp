#include "proxy/proxy_list.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <exception>
#include <limits>
#include <list>
#include <memory>
#include <string_view>
#include <utility>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/query.hpp"
#include "base/text_form.hpp"
#include "base/trim.hpp"
#include "client/exchange.hpp"
#include "client/proxy_address.hpp"
#include "proxy/async_semaphore.hpp"
#include "proxy/health_probe.hpp"

namespace qimo {
namespace {

Result<std::string> md5Hex(std::string_view text) {
    // Fetched once: looking the algorithm up in the provider on every call is the slow part.
    static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    if (md5 == nullptr) {
        return fail("MD5 digest unavailable");
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, md5, nullptr) != 1) {
        return fail("MD5 digest failed");
    }
    std::string hex;
    hex.reserve(std::size_t{2} * length);
    for (unsigned int i = 0; i < length; ++i) {
        fmt::format_to(std::back_inserter(hex), "{:02x}", digest[i]);
    }
    return hex;
}

struct Refusal {
    std::int64_t code = 0;
    std::string message;
};

// The service's refusal {"code": integer, "message": text}. Absent members read as 0 and "";
// a member of another type means the body is not a refusal.
std::optional<Refusal> decodeRefusal(std::string_view body) {
    const Result<Json> parsed = parseJson(body);
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    Refusal refusal;
    if (const auto code = parsed->find("code"); code != parsed->end() && !code->is_null()) {
        if (code->is_number_unsigned()) {
            const auto value = code->get<std::uint64_t>();
            if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return std::nullopt;
            }
            refusal.code = static_cast<std::int64_t>(value);
        } else if (code->is_number_integer()) {
            refusal.code = code->get<std::int64_t>();
        } else {
            return std::nullopt;
        }
    }
    if (const auto message = parsed->find("message");
        message != parsed->end() && !message->is_null()) {
        if (!message->is_string()) {
            return std::nullopt;
        }
        refusal.message = message->get<std::string>();
    }
    return refusal;
}

}  // namespace

Result<std::string> proxyListSign(const ProxySettings& settings, const std::string& machineCode) {
    return md5Hex(settings.signSalt + machineCode + settings.signSalt);
}

// The body is at most the response limit (QIMO_MAX_RESPONSE_BYTES), so the list is too; probing
// it holds at most five tasks at a time (findWorkingTailProxy).
Result<std::vector<std::string>> parseProxyListBody(std::string_view body) {
    // A refusal comes as one JSON object, under whatever status; a list comes as plain lines.
    const std::string_view text = trimSpace(body);
    if (text.starts_with('{') && text.ends_with('}')) {
        if (const std::optional<Refusal> refusal = decodeRefusal(body)) {
            return fail("获取代理失败: {} (错误码: {})", refusal->message, refusal->code);
        }
    }

    std::vector<std::string> proxies;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto newline = rest.find('\n');
        const std::string_view line = trimSpace(rest.substr(0, newline));
        if (!line.empty() && !line.starts_with('{')) {
            proxies.emplace_back(line);
        }
        if (newline == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(newline + 1);
    }
    if (proxies.empty()) {
        return fail("未获取到有效代理");
    }
    return proxies;
}

boost::asio::awaitable<Result<std::vector<std::string>>> getProxies(const ProxyContext& context,
                                                                    std::string machineCode) {
    const ProxySettings& settings = context.proxies;
    logf(LogLevel::info, context.request, "开始获取代理列表: {}", machineCode);
    const Result<std::string> sign = proxyListSign(settings, machineCode);
    if (!sign) {
        co_return std::unexpected(wrap("获取代理失败: ", sign.error()));
    }

    ExchangeRequest request;
    // The sign covers the raw machine code; on the wire it is encoded so that "&" or "#" in it
    // can't add or cut parameters.
    request.url = settings.proxyListBaseURL +
                  "/api/proxies/get_proxy?machine_code=" + formEncode(machineCode) +
                  "&sign=" + *sign + "&agent_id=" + settings.agentId;
    request.timeout = kProxyListTimeout;
    request.maxResponseBytes = context.marketplace.maxResponseBytes;
    request.maxHeaderBytes = context.marketplace.maxHeaderBytes;
    const ExchangeResult result = co_await runExchange(std::move(request));
    if (context.metrics) context.metrics->exchangeFinished(Peer::proxyList, result.errors);
    if (!result.errors.empty()) {
        co_return fail("获取代理失败: {}", formatErrorList(result.errors));
    }

    Result<std::vector<std::string>> proxies = parseProxyListBody(result.body);
    if (!proxies) {
        co_return proxies;
    }
    logf(LogLevel::info, context.request, "获取到 {} 个代理", proxies->size());
    co_return proxies;
}

boost::asio::awaitable<Result<std::string>> buildTailProxyURL(const ProxyContext& context,
                                                              std::string machineCode) {
    Result<std::vector<std::string>> proxies = co_await getProxies(context, std::move(machineCode));
    if (!proxies) {
        co_return std::unexpected(std::move(proxies.error()));
    }
    // A proxy recently found healthy is used without probing it again.
    const std::vector<std::string> healthyProxies = context.registry.filterHealthyProxies(*proxies);
    if (!healthyProxies.empty()) {
        const std::string selected = context.random.randomElement(healthyProxies);
        logf(LogLevel::info, context.request, "使用健康尾巴代理: http://{}",
             hideCredentials(selected, CredentialForm::dropped));
        co_return "http://" + selected;
    }
    logf(LogLevel::info, context.request, "未找到健康代理，开始检测代理可用性...");
    co_return co_await findWorkingTailProxy(context, std::move(*proxies));
}

namespace {

// What the probe tasks of one selection share. Held by every task, so it lives until the last
// of them has ended even if the selection itself is torn down first.
struct ProbeRound {
    // A task's means of being stopped: the selection's own cancellation does not reach the tasks
    // it spawned, so it is passed on through these.
    struct Task {
        boost::asio::cancellation_signal stop;
        bool running = true;
    };

    ProbeRound(const ProxyContext& context, const boost::asio::any_io_executor& executor,
               std::size_t tasks)
        : context(context),
          slots(executor, kProbeConcurrency),
          allDone(executor),
          remaining(tasks) {
        queue.reserve(tasks);
        allDone.expires_at(boost::asio::steady_timer::time_point::max());
    }

    ProxyContext context;
    AsyncSemaphore slots;
    std::vector<proxyResult> queue;     // in the order the probes finished
    boost::asio::steady_timer allDone;  // cancelled when the last task ends
    std::size_t remaining;
    std::list<Task> tasks;  // of the tasks started; a list, so each signal stays where it is

    void stopRunningTasks() {
        for (Task& task : tasks) {
            if (task.running) task.stop.emit(boost::asio::cancellation_type::terminal);
        }
    }
};

// Stops the tasks that still run when the selection ends before them: its client left.
struct StopTasksOnExit {
    std::shared_ptr<ProbeRound> round;
    ~StopTasksOnExit() { round->stopRunningTasks(); }
};

// Runs with a slot its starter took for it, and gives it back however the probe ends, or the
// selection would wait forever for the next slot.
boost::asio::awaitable<void> probeListed(std::shared_ptr<ProbeRound> round, std::string proxy) {
    struct SlotReturn {
        AsyncSemaphore& slots;
        ~SlotReturn() { slots.release(); }
    } slotReturn{round->slots};
    Status probed = co_await checkProxyHealth(round->context, "http://" + proxy);
    if (round->context.metrics)
        round->context.metrics->probeFinished(ProbeKind::listed, probed.has_value());
    round->queue.push_back(proxyResult{
        std::move(proxy), probed ? std::nullopt : std::optional<Error>(std::move(probed.error()))});
}

}  // namespace

boost::asio::awaitable<Result<std::string>> findWorkingTailProxy(const ProxyContext& context,
                                                                 std::vector<std::string> proxies) {
    const std::vector<std::string> shuffledProxies = context.random.shuffleServers(proxies);

    // Each probe records its own result (with its measured time) in the registry; the results
    // gathered here only say which proxies may be chosen.
    const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    auto round = std::make_shared<ProbeRound>(context, executor, shuffledProxies.size());

    // A task is started once a slot is free for it, so however long the list (up to the response
    // limit: millions of short lines), at most five tasks exist at a time. The queue is only read
    // after all of them have ended.
    const StopTasksOnExit stopTasks{round};
    for (const std::string& proxy : shuffledProxies) {
        co_await round->slots.acquire();
        ProbeRound::Task& task = round->tasks.emplace_back();
        boost::asio::co_spawn(executor, probeListed(round, proxy),
                              boost::asio::bind_cancellation_slot(
                                  task.stop.slot(), [round, &task](const std::exception_ptr&) {
                                      task.running = false;
                                      if (--round->remaining == 0) round->allDone.cancel();
                                  }));
    }
    while (round->remaining > 0) {
        boost::system::error_code ignored;
        co_await round->allDone.async_wait(
            boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }

    std::vector<std::string> workingProxies;
    for (const proxyResult& result : round->queue) {
        if (!result.err) {
            workingProxies.push_back(result.proxy);
        }
    }
    if (workingProxies.empty()) {
        co_return fail("所有尾巴代理都不可用");
    }
    const std::string selected = context.random.randomElement(workingProxies);
    logf(LogLevel::info, context.request, "找到可用代理: {} (共 {} 个可用)",
         hideCredentials(selected, CredentialForm::dropped), workingProxies.size());
    co_return "http://" + selected;
}

}  // namespace qimo

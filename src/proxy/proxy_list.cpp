#include "proxy/proxy_list.hpp"

#include <cstdint>
#include <limits>
#include <mutex>
#include <semaphore>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/query.hpp"
#include "base/text_form.hpp"
#include "proxy/health_probe.hpp"
#include "proxy/health_registry.hpp"
#include "proxy/random_source.hpp"
#include "upstream/exchange.hpp"

namespace qimo {
namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string_view trimSpace(std::string_view text) {
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

// A proxy as it may appear in a log line: without user-info, should a listed entry carry any.
std::string_view withoutUserInfo(std::string_view proxy) {
    if (const auto at = proxy.rfind('@'); at != std::string_view::npos) {
        return proxy.substr(at + 1);
    }
    return proxy;
}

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
    hex.reserve(2 * length);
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

Result<std::string> proxyListSign(const Settings& settings, const std::string& machineCode) {
    return md5Hex(settings.signSalt + machineCode + settings.signSalt);
}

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

Result<std::vector<std::string>> getProxies(const Settings& settings,
                                            const std::string& machineCode) {
    logf("[INFO] 开始获取代理列表: {}", machineCode);
    const Result<std::string> sign = proxyListSign(settings, machineCode);
    if (!sign) {
        return std::unexpected(wrap("获取代理失败: ", sign.error()));
    }

    UpstreamRequest request;
    // The sign covers the raw machine code; on the wire it is encoded so that "&" or "#" in it
    // can't add or cut parameters.
    request.url = settings.proxyListBaseURL +
                  "/api/proxies/get_proxy?machine_code=" + formEncode(machineCode) +
                  "&sign=" + *sign + "&agent_id=" + settings.agentId;
    request.timeout = kProxyListTimeout;
    const UpstreamResult result = runExchangeSync(request);
    if (!result.errors.empty()) {
        return fail("获取代理失败: {}", formatErrorList(result.errors));
    }

    Result<std::vector<std::string>> proxies = parseProxyListBody(result.body);
    if (!proxies) {
        return proxies;
    }
    logf("[INFO] 获取到 {} 个代理", proxies->size());
    return proxies;
}

Result<std::string> buildTailProxyURL(const Settings& settings, const std::string& machineCode) {
    Result<std::vector<std::string>> proxies = getProxies(settings, machineCode);
    if (!proxies) {
        return std::unexpected(std::move(proxies.error()));
    }
    // A proxy recently found healthy is used without probing it again.
    const std::vector<std::string> healthyProxies = filterHealthyProxies(*proxies);
    if (!healthyProxies.empty()) {
        const std::string selected = randomElement(healthyProxies);
        logf("[INFO] 使用健康尾巴代理: http://{}", withoutUserInfo(selected));
        return "http://" + selected;
    }
    logf("[INFO] 未找到健康代理，开始检测代理可用性...");
    return findWorkingTailProxy(settings, *proxies);
}

Result<std::string> findWorkingTailProxy(const Settings& settings,
                                         const std::vector<std::string>& proxies) {
    const std::vector<std::string> shuffledProxies = shuffleServers(proxies);

    // Each probe records its own result (with its measured time) in the registry; the results
    // gathered here only say which proxies may be chosen.
    std::counting_semaphore<kProbeConcurrency> slots(kProbeConcurrency);
    std::mutex queueMutex;
    std::vector<proxyResult> queue;
    queue.reserve(shuffledProxies.size());

    const auto probe = [&](const std::string& proxy) {
        slots.acquire();
        Status probed = checkProxyHealth(settings, "http://" + proxy);
        {
            std::lock_guard lock(queueMutex);
            queue.push_back(proxyResult{
                proxy, probed ? std::nullopt : std::optional<Error>(std::move(probed.error()))});
        }
        slots.release();
    };

    // Every worker starts at once and waits for a slot; the requesting thread only reads the
    // queue after all of them have ended.
    std::vector<std::thread> workers;
    workers.reserve(shuffledProxies.size());
    for (const std::string& proxy : shuffledProxies) {
        try {
            workers.emplace_back(probe, std::cref(proxy));
        } catch (const std::system_error&) {
            // Out of threads: this proxy is probed here instead, still within the five slots.
            probe(proxy);
        }
    }
    for (std::thread& worker : workers) {
        worker.join();
    }

    std::vector<std::string> workingProxies;
    for (const proxyResult& result : queue) {
        if (!result.err) {
            workingProxies.push_back(result.proxy);
        }
    }
    if (workingProxies.empty()) {
        return fail("所有尾巴代理都不可用");
    }
    const std::string selected = randomElement(workingProxies);
    logf("[INFO] 找到可用代理: {} (共 {} 个可用)", withoutUserInfo(selected),
         workingProxies.size());
    return "http://" + selected;
}

}  // namespace qimo

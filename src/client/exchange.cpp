// The outbound exchange: everything that can be refused is refused before anything is sent, then
// one hop after another (easy_handle.hpp, hop.hpp) until an answer that is not a redirect.

#include "client/exchange.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "base/text_form.hpp"
#include "client/curl_multi_driver.hpp"
#include "client/descriptor_lease.hpp"
#include "client/easy_handle.hpp"
#include "client/exchange_errors.hpp"
#include "client/hop.hpp"
#include "client/hop_failure.hpp"
#include "client/proxy_address.hpp"
#include "client/request_headers.hpp"
#include "client/target_url.hpp"
#include "client/trust_store.hpp"

namespace qimo {

namespace asio = boost::asio;

namespace {

constexpr int kMaxRedirects = 10;

bool isFollowedRedirect(long code) {
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

}  // namespace

void initExchange() {
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        sharedTrustStore();
    });
}

asio::awaitable<UpstreamResult> runExchange(UpstreamRequest request) {
    initExchange();
    UpstreamResult result;
    CurlMultiDriver& driver = CurlMultiDriver::of(co_await asio::this_coro::executor);

    // Everything that can be refused is refused before anything is sent.
    std::optional<ProxyAddress> proxy;
    if (!request.proxy.empty()) {
        auto parsed = parseProxyAddress(request.proxy);
        if (!parsed) {
            result.errors.push_back(std::move(parsed.error()));
            co_return result;
        }
        proxy = std::move(*parsed);
    }
    auto first = parseTargetUrl(request.url, true);
    if (!first) {
        result.errors.push_back(std::move(first.error()));
        co_return result;
    }
    auto headers = buildRequestHeaders(request.headers);
    if (!headers) {
        result.errors.push_back(std::move(headers.error()));
        co_return result;
    }

    CurlList headerList;
    CurlList pinned;
    if (!appendAll(headerList, headers->lines) || !appendAll(pinned, request.pinnedAddresses)) {
        result.errors.push_back(Error{"out of memory", nullptr});
        co_return result;
    }
    CallerCookies callerCookies = CallerCookies::parse(headers->cookie);

    // Descriptors for every connection the exchange may hold, leased before anything is opened:
    // when the process has none free, the exchange waits its turn within its own time limit
    // rather than fail to make a socket. Declared before the handle, so it is given back only
    // once the handle has closed its connections.
    const std::string& connectHost = proxy ? proxy->host : first->host;
    std::optional<DescriptorLease> lease = co_await leaseDescriptors(
        processDescriptors(), descriptorsToReach(connectHost), request.timeout);
    if (!lease) {
        result.errors.push_back(requestError(
            first->shown,
            fmt::format("no file descriptor free within {}", formatDuration(request.timeout))));
        result.notSent = true;
        co_return result;
    }

    EasyHandle easy(curl_easy_init());
    if (!easy) {
        result.errors.push_back(Error{"out of memory", nullptr});
        co_return result;
    }
    TransferGuard guard{driver, easy.get()};
    setCommonOptions(easy.get(), driver, proxy, headerList.get(), request.timeout);
    // Pinned names never reach the resolver, for the target and the proxy alike.
    curl_easy_setopt(easy.get(), CURLOPT_RESOLVE, pinned.get());

    // Redirects are followed here rather than by libcurl: each hop gets a fresh connection with
    // its own limits, and the caller's Cookie goes in the same line as the store's cookies, to
    // the first origin only.
    TargetUrl target = std::move(*first);
    const TargetUrl origin = target;
    for (int redirects = 0;; ++redirects) {
        // Each hop records into a state of its own, made here and gone with the hop.
        Hop hop(driver, callerCookies, request.maxResponseBytes);
        attachHop(easy.get(), hop);
        std::string cookieLine = target.sameOrigin(origin) ? callerCookies.line() : std::string();
        curl_easy_setopt(easy.get(), CURLOPT_URL, target.url.c_str());
        curl_easy_setopt(easy.get(), CURLOPT_COOKIE,
                         cookieLine.empty() ? nullptr : cookieLine.c_str());
        curl_easy_setopt(easy.get(), CURLOPT_HTTPPROXYTUNNEL, target.isHttps() && proxy ? 1L : 0L);

        const HopEnd end = co_await driveHop(driver, easy.get(), hop, request.timeout);
        // Cancelled work ends as every cancelled operation of a coroutine does: by throwing, so
        // no caller goes on to record or log anything for it.
        if (end.cancelled)
            throw boost::system::system_error(asio::error::operation_aborted, "exchange cancelled");
        if (!end.succeeded()) {
            result.errors =
                hopFailure(FailedHop{easy.get(), hop, end, target, proxy, request.timeout});
            co_return result;
        }

        long code = infoLong(easy.get(), CURLINFO_RESPONSE_CODE);
        std::string location = infoText(easy.get(), CURLINFO_REDIRECT_URL);
        if (isFollowedRedirect(code) && !location.empty()) {
            if (redirects == kMaxRedirects) {
                result.errors.push_back(requestError(
                    target.shown, fmt::format("stopped after {} redirects", kMaxRedirects)));
                co_return result;
            }
            auto next = parseTargetUrl(location, false);
            if (!next) {
                result.errors.push_back(
                    requestError(target.shown, "redirect: " + next.error().text()));
                co_return result;
            }
            target = std::move(*next);
            continue;
        }

        result.statusCode = static_cast<int>(code);
        result.status = hop.statusCode == code ? hop.status : std::to_string(code);
        result.body = std::move(hop.body);
        co_return result;
    }
}

}  // namespace qimo

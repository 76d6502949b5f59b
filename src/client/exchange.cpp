// The outbound exchange: everything that can be refused is refused before anything is sent, then
// one hop after another (hop.hpp), each on a fresh connection, until an answer that is not a
// redirect.

#include "client/exchange.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/text_form.hpp"
#include "base/utf8.hpp"
#include "client/cookie_jar.hpp"
#include "client/descriptor_lease.hpp"
#include "client/exchange_errors.hpp"
#include "client/hop.hpp"
#include "client/name_resolver.hpp"
#include "client/proxy_address.hpp"
#include "client/request_headers.hpp"
#include "client/target_url.hpp"
#include "client/tls_context.hpp"

namespace qimo {

namespace asio = boost::asio;

namespace {

constexpr int kMaxRedirects = 10;
// The most of a redirect's URL an error text shows.
constexpr std::size_t kMaxShownUrl = 2048;

// The exchange ends in failure: its typed value, and the texts made from it.
ExchangeResult failed(ExchangeFailure failure) {
    ExchangeResult result;
    result.errors = failureErrors(failure);
    result.notSent = failure.stage == ExchangeFailure::Stage::descriptors;
    result.failure = std::move(failure);
    return result;
}

ExchangeFailure failureAt(ExchangeFailure::Stage stage, std::string url) {
    ExchangeFailure failure;
    failure.stage = stage;
    failure.url = std::move(url);
    return failure;
}

// Refused before anything was sent: the proxy, the URL or a header unusable.
ExchangeResult refused(ExchangeFailure::Peer peer, const Error& why) {
    ExchangeFailure failure = failureAt(ExchangeFailure::Stage::setup, {});
    failure.peer = peer;
    failure.detail = why.text();
    return failed(std::move(failure));
}

bool isFollowedRedirect(int code) {
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// One Cookie line: the jar's cookies for the hop, then the caller's on the first origin only.
std::string cookieLine(const CookieJar& jar, const TargetUrl& hop, const TargetUrl& origin,
                       const CallerCookies& caller) {
    std::string line = jar.cookieHeader(hop);
    if (hop.sameOrigin(origin)) {
        std::string callers = caller.line();
        if (!line.empty() && !callers.empty()) line += "; ";
        line += callers;
    }
    return line;
}

}  // namespace

void initExchange() {
    static std::once_flag once;
    std::call_once(once, [] {
        threadTlsContext();
        initNameResolver();
    });
}

asio::awaitable<ExchangeResult> runExchange(ExchangeRequest request) {
    initExchange();
    using Peer = ExchangeFailure::Peer;

    // Everything that can be refused is refused before anything is sent.
    std::optional<ProxyAddress> proxy;
    if (!request.proxy.empty()) {
        auto parsed = parseProxyAddress(request.proxy);
        if (!parsed) co_return refused(Peer::proxy, parsed.error());
        proxy = std::move(*parsed);
    }
    auto first = parseTargetUrl(request.url, QueryForm::reencoded);
    if (!first) co_return refused(Peer::target, first.error());
    auto headers = buildRequestHeaders(request.headers);
    if (!headers) co_return refused(Peer::target, headers.error());
    CallerCookies callerCookies = CallerCookies::parse(headers->cookie);

    // The one socket a hop holds at a time, leased before anything is opened: when the process
    // has none free, the exchange waits its turn within its own time limit rather than fail to
    // make a socket. Name lookups draw on the resolver's own share, set aside at start.
    std::optional<DescriptorLease> lease =
        co_await leaseDescriptors(processDescriptors(), kDescriptorsPerExchange, request.timeout);
    if (!lease) {
        ExchangeFailure failure = failureAt(ExchangeFailure::Stage::descriptors, first->shown);
        failure.timeout = request.timeout;
        co_return failed(std::move(failure));
    }

    const ResponseLimits limits{.head = std::min(request.maxHeaderBytes, request.maxResponseBytes),
                                .body = request.maxResponseBytes};
    // Cookies set by any hop go back on the later hops of this exchange only.
    CookieJar jar;
    TargetUrl target = std::move(*first);
    const TargetUrl origin = target;
    for (int redirects = 0;; ++redirects) {
        const HopPlan plan{target,
                           proxy,
                           headers->lines,
                           cookieLine(jar, target, origin, callerCookies),
                           request.timeout,
                           limits,
                           request.pinnedAddresses};
        HopResult hop = co_await runHop(plan);
        if (hop.failure) co_return failed(std::move(*hop.failure));
        for (const std::string& setCookie : hop.setCookies) {
            jar.take(target, setCookie);
            // A cookie of the server's takes the caller's of the same name over.
            callerCookies.forget(setCookieName(setCookie));
        }

        if (isFollowedRedirect(hop.statusCode) && !hop.location.empty()) {
            if (redirects == kMaxRedirects) {
                ExchangeFailure failure = failureAt(ExchangeFailure::Stage::redirect, target.shown);
                failure.limit = kMaxRedirects;
                co_return failed(std::move(failure));
            }
            auto next = resolveLocation(target, hop.location);
            // A Location is the peer's text: what of it reaches an error text is cut short.
            if (!next) {
                ExchangeFailure failure = failureAt(ExchangeFailure::Stage::redirect, target.shown);
                failure.detail = cutAtLength(next.error().text(), kMaxShownUrl);
                co_return failed(std::move(failure));
            }
            next->shown = cutAtLength(next->shown, kMaxShownUrl);
            target = std::move(*next);
            continue;
        }

        ExchangeResult result;
        result.statusCode = hop.statusCode;
        result.status = std::move(hop.status);
        result.body = std::move(hop.body);
        co_return result;
    }
}

}  // namespace qimo

#include "api/isbn/handler.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "api/envelope.hpp"
#include "api/isbn/flight_key.hpp"
#include "api/request_rules.hpp"
#include "base/log.hpp"
#include "proxy/proxy_selection.hpp"
#include "upstream/isbn_lookup.hpp"

namespace qimo {

namespace {

HttpResponse missingIsbnParameters() {
    static const std::string body = usageBody(
        "缺少必需参数: token 和 isbn",
        {{"token", "登录Token (PHPSESSID)"},
         {"isbn", "isbn"},
         {"proxyType", "代理类型: TAIL_PROXY 或 CALF_ELEPHANT_PROXY"},
         {"username", "小象代理用户名 (CALF_ELEPHANT_PROXY 时使用)"},
         {"password", "小象代理密码 (CALF_ELEPHANT_PROXY 时使用)"},
         {"machineCode", "机器码 (TAIL_PROXY 时使用)"}},
        "GET /api/outGetImageByIsbn?token=xyz789&isbn=9787020002207&proxyType=CALF_ELEPHANT_PROXY"
        "&username=user&password=pass");
    return jsonResponse(400, body);
}

// What one ISBN request asks for.
struct IsbnQuery {
    std::string token;
    std::string isbn;
    std::string proxyType;
    std::string username;
    std::string password;
    std::string machineCode;
};

// What a lookup answered, and whether the cache may keep it and for how long.
struct LookedUp {
    enum class Kept { forTtl, forNegativeTtl, never };
    HttpResponse answer;
    Kept kept = Kept::never;
};

// The lookup as the endpoint makes it: a proxy of the requested type, then the marketplace's
// search through it. Parameters by value (the context is only references): the coroutine outlives
// the request and the handler call it came from.
boost::asio::awaitable<LookedUp> lookUpBook(ServiceContext context, IsbnQuery query) {
    // The proxy is chosen first: without one the marketplace is never asked.
    Result<std::string> proxy =
        co_await proxyTypeManager(context, std::move(query.proxyType), std::move(query.username),
                                  std::move(query.password), std::move(query.machineCode));
    if (!proxy) co_return LookedUp{jsonResponse(500, failureBody(proxy.error().text()))};

    logf(context.request, "收到请求 - 商品ID: {}", query.isbn);
    // Named, not temporaries of the co_await expression: built with GCC 12, temporaries with
    // destructors there crashed the service.
    IsbnLookupQuery lookupQuery{std::move(query.token), std::move(query.isbn), std::move(*proxy)};
    const IsbnLookupContext lookupContext{.settings = context.marketplace,
                                          .metrics = exchangeMetricsOf(context.metrics),
                                          .tag = context.request};
    IsbnLookupResult book = co_await OutGetImageByIsbns(std::move(lookupQuery), lookupContext);
    if (!book) {
        const Error& error = book.error();
        logf(context.request, "获取商品模板失败: {}", error);
        co_return LookedUp{jsonResponse(500, failureBody(error.text())),
                           book.error().outcome == IsbnLookupOutcome::nothingFound
                               ? LookedUp::Kept::forNegativeTtl
                               : LookedUp::Kept::never};
    }
    co_return LookedUp{jsonResponse(200, successBody(dataFromBook(*book))), LookedUp::Kept::forTtl};
}

DeferredWork lookUp(ServiceContext context, IsbnQuery query) {
    LookedUp looked = co_await lookUpBook(std::move(context), std::move(query));
    co_return std::move(looked.answer);
}

// With the cache on, two keys are at work:
//   - a kept answer is found under the ISBN alone, so every caller gets a book another found;
//   - a lookup under way is shared under the key of every parameter (flightKeyOf), so a caller
//     never gets another's failure.
// What a lookup answers is kept under its ISBN: a found book for the cache's time, "nothing
// found" for its own (shorter) time when one is set, no other failure ever.
void keepAnswer(const ServiceContext& context, const std::string& isbn, const LookedUp& looked) {
    const IsbnCacheSettings& settings = context.isbnCacheSettings;
    switch (looked.kept) {
        case LookedUp::Kept::forTtl:
            context.isbnCache->keep(isbn, looked.answer, settings.ttl);
            break;
        case LookedUp::Kept::forNegativeTtl:
            if (settings.negativeTtl.count() > 0) {
                context.isbnCache->keep(isbn, looked.answer, settings.negativeTtl);
            }
            break;
        case LookedUp::Kept::never:
            break;
    }
}

// What a shared lookup runs: the lookup, its answer then kept.
DeferredWork lookUpAndKeep(ServiceContext context, IsbnQuery query) {
    const std::string isbn = query.isbn;
    LookedUp looked = co_await lookUpBook(context, std::move(query));
    keepAnswer(context, isbn, looked);
    co_return std::move(looked.answer);
}

// The key of the lookup a request would make: every parameter it sends, the ones its proxy type
// does not read included (fewer shared lookups, but nothing is shared on a guess about what the
// lookup reads).
std::optional<std::string> flightKeyOf(const IsbnQuery& query) {
    const std::string_view values[] = {query.isbn,     query.proxyType,   query.username,
                                       query.password, query.machineCode, query.token};
    return isbnFlightKey(values);
}

// With the cache on: the answer kept under the ISBN, without choosing a proxy or making an
// exchange; else the share of the lookup under way that asks exactly what this request asks, or
// a lookup of its own that others may share.
DeferredWork answerWithCache(ServiceContext context, IsbnQuery query) {
    // An unknown proxy type fails as it always does, cache or not.
    if (!isProxyType(query.proxyType))
        co_return co_await lookUp(std::move(context), std::move(query));
    if (std::optional<HttpResponse> kept = context.isbnCache->find(query.isbn)) {
        if (context.isbnMetrics) context.isbnMetrics->cacheHit();
        logf(LogLevel::info, context.request, "ISBN 缓存命中: {}", query.isbn);
        co_return std::move(*kept);
    }
    if (context.isbnMetrics) context.isbnMetrics->cacheMiss();
    std::optional<std::string> key = flightKeyOf(query);
    if (!key) co_return co_await lookUpAndKeep(std::move(context), std::move(query));
    auto shared = [&context, &query](const IsbnFlights::Joined& joined) {
        if (joined.started) return;
        if (context.isbnMetrics) context.isbnMetrics->lookupCoalesced();
        logf(LogLevel::info, context.request, "ISBN {} 与请求 {} 的查询合并", query.isbn,
             joined.startedBy);
    };
    // The flight holds its own copies of the parameters: it may outlive this request.
    co_return co_await context.isbnFlights->join(std::move(*key), context.request.id,
                                                 std::bind_front(&lookUpAndKeep, context, query),
                                                 shared);
}

}  // namespace

HandlerOutcome getOutGetImageByIsbnHandler(const ServiceContext& context,
                                           const HttpRequest& request) {
    if (auto refused = checkGetOnly(request)) return *refused;

    auto [token, isbn, proxyType, username, password, machineCode] = queryParameters(
        request, {"token", "isbn", "proxyType", "username", "password", "machineCode"});
    if (token.empty() || isbn.empty()) return missingIsbnParameters();

    // The work's own context: its log lines name this request.
    ServiceContext work = context;
    work.request = request.tag;
    IsbnQuery query{std::move(token),    std::move(isbn),     std::move(proxyType),
                    std::move(username), std::move(password), std::move(machineCode)};
    if (work.isbnCache != nullptr && work.isbnFlights != nullptr)
        return answerWithCache(std::move(work), std::move(query));
    return lookUp(std::move(work), std::move(query));
}

}  // namespace qimo

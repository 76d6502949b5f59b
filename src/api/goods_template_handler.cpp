#include "api/goods_template_handler.hpp"

#include <string>
#include <utility>
#include <vector>

#include "api/client_proxy_allow.hpp"
#include "api/envelope.hpp"
#include "api/request_rules.hpp"
#include "base/log.hpp"
#include "upstream/goods_template.hpp"

namespace qimo {

namespace {

HttpResponse missingGoodsParameters() {
    static const std::string body = usageBody(
        "缺少必需参数: token 和 itemid",
        {{"token", "登录Token (PHPSESSID)"}, {"itemId", "商品ID"}, {"proxy", "代理地址 (可选)"}},
        "GET /api/goodsTemplate?token=xyz789&itemId=123456&proxy=http://proxy:8080");
    return jsonResponse(400, body);
}

// The pinned addresses that reach the client's proxy (none when it is used as given), or the 400
// refusal when the allow-list does not admit it.
boost::asio::awaitable<Result<std::vector<PinnedHost>>> admittedProxy(const ServiceContext& context,
                                                                      const std::string& proxy) {
    if (proxy.empty() || context.clientProxyAllow == nullptr || context.clientProxyAllow->empty()) {
        co_return std::vector<PinnedHost>{};
    }
    Result<ProxyAdmission> admission =
        co_await admitClientProxy(*context.clientProxyAllow, proxy, context.resolve);
    if (!admission) co_return std::unexpected(std::move(admission.error()));
    co_return std::move(admission->pinnedAddresses);
}

// Parameters by value: the coroutine outlives the request it came from.
DeferredWork answerGoodsTemplate(ServiceContext context, std::string token, std::string itemId,
                                 std::string proxy) {
    // The proxy is checked before the request counts as received: a refused one leaves no trace
    // but its answer, and no connection is made.
    Result<std::vector<PinnedHost>> pinned = co_await admittedProxy(context, proxy);
    if (!pinned) co_return proxyRefusedResponse(pinned.error());

    logf(context.request, "收到请求 - 商品ID: {}", itemId);
    // Named, not temporaries of the co_await expression (see the ISBN handler).
    GoodsTemplateQuery query{std::move(token), itemId, std::move(proxy), std::move(*pinned)};
    const GoodsTemplateContext goodsContext{.settings = context.marketplace,
                                            .metrics = exchangeMetricsOf(context.metrics),
                                            .tag = context.request};
    Result<Json> answer = co_await outGetGoodsTplMsgLinux(std::move(query), goodsContext);
    if (!answer) {
        logf(context.request, "获取商品模板失败: {}", answer.error());
        co_return jsonResponse(500, failureBody(answer.error().text()));
    }
    co_return jsonResponse(200, successBody(dataFromJson(*answer)));
}

}  // namespace

HandlerOutcome getGoodsTemplateHandler(const ServiceContext& context, const HttpRequest& request) {
    if (auto refused = checkGetOnly(request)) return *refused;

    auto [token, itemId, proxy] = queryParameters(request, {"token", "itemId", "proxy"});
    if (token.empty() || itemId.empty()) return missingGoodsParameters();

    // The work's own context: its log lines name this request.
    ServiceContext work = context;
    work.request = request.tag;
    return answerGoodsTemplate(std::move(work), std::move(token), std::move(itemId),
                               std::move(proxy));
}

}  // namespace qimo

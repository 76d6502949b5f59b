/*
 * Answers a goods template request in two stages: the method and parameter checks reply at once,
 * and only a request that passes them gets the coroutine that awaits the upstream exchange. The
 * coroutine turns the result into a 200 with data or a 500 with the error text. It holds the
 * settings by reference and the metrics by pointer, so both must outlive it.
 */
#include "service/goods_template_handler.hpp"

#include <string>
#include <utility>

#include "base/log.hpp"
#include "service/envelope.hpp"
#include "service/request_rules.hpp"
#include "upstream/goods_template.hpp"

namespace qimo {

namespace {

HttpResponse missingParameters() {
    // Built on the first call and reused, since the text does not depend on the request.
    static const std::string body = usageBody(
        "缺少必需参数: token 和 itemid",
        {{"token", "登录Token (PHPSESSID)"}, {"itemId", "商品ID"}, {"proxy", "代理地址 (可选)"}},
        "GET /api/goodsTemplate?token=xyz789&itemId=123456&proxy=http://proxy:8080");
    return jsonResponse(400, body);
}

// Parameters by value: the coroutine outlives the request it came from.
DeferredWork answerGoodsTemplate(const Settings& settings, Metrics* metrics, std::string token,
                                 std::string itemId, std::string proxy) {
    logf("收到请求 - 商品ID: {}", itemId);
    Result<Json> answer = co_await outGetGoodsTplMsgLinux(settings, std::move(token), itemId, std::move(proxy), metrics);
    if (!answer) {
        logf("获取商品模板失败: {}", answer.error());
        co_return jsonResponse(500, failureBody(answer.error().text()));
    }
    co_return jsonResponse(200, successBody(dataFromJson(*answer)));
}

}  // namespace

HandlerOutcome getGoodsTemplateHandler(const ServiceContext& context, const HttpRequest& request) {
    if (auto refused = checkGetOnly(request)) return *refused;

    auto [token, itemId, proxy] = queryParameters(request, {"token", "itemId", "proxy"});
    if (token.empty() || itemId.empty()) return missingParameters();

    return answerGoodsTemplate(context.settings, context.metrics, std::move(token), std::move(itemId), std::move(proxy));
}

}  // namespace qimo

#include "service/goods_template_handler.hpp"

#include "base/log.hpp"
#include "service/envelope.hpp"
#include "service/goods_template.hpp"
#include "service/request_rules.hpp"

namespace qimo {

namespace {

HttpResponse missingParameters() {
    static const std::string body = usageBody(
        "缺少必需参数: token 和 itemid",
        {{"token", "登录Token (PHPSESSID)"}, {"itemId", "商品ID"}, {"proxy", "代理地址 (可选)"}},
        "GET /api/goodsTemplate?token=xyz789&itemId=123456&proxy=http://proxy:8080");
    return jsonResponse(400, body);
}

}  // namespace

HandlerOutcome getGoodsTemplateHandler(const Settings& settings, const HttpRequest& request) {
    if (auto refused = checkGetOnly(request)) return *refused;

    QueryPairs query = readQuery(request);
    std::string token = queryValue(query, "token");
    std::string itemId = queryValue(query, "itemId");
    std::string proxy = queryValue(query, "proxy");
    if (token.empty() || itemId.empty()) return missingParameters();

    return DeferredWork([&settings, token = std::move(token), itemId = std::move(itemId),
                         proxy = std::move(proxy)]() -> HttpResponse {
        logf("收到请求 - 商品ID: {}", itemId);
        Result<Json> answer = outGetGoodsTplMsgLinux(settings, token, itemId, proxy);
        if (!answer) {
            logf("获取商品模板失败: {}", answer.error());
            return jsonResponse(500, failureBody(answer.error().text()));
        }
        return jsonResponse(200, successBody(dataFromJson(*answer)));
    });
}

}  // namespace qimo

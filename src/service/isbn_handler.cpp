#include "service/isbn_handler.hpp"

#include "base/log.hpp"
#include "proxy/proxy_selection.hpp"
#include "service/envelope.hpp"
#include "service/request_rules.hpp"
#include "upstream/isbn_lookup.hpp"

namespace qimo {

namespace {

HttpResponse missingParameters() {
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

}  // namespace

HandlerOutcome getOutGetImageByIsbnHandler(const Settings& settings, const HttpRequest& request) {
    if (auto refused = checkGetOnly(request)) return *refused;

    QueryPairs query = readQuery(request);
    std::string token = queryValue(query, "token");
    std::string isbn = queryValue(query, "isbn");
    if (token.empty() || isbn.empty()) return missingParameters();

    return DeferredWork([&settings, token = std::move(token), isbn = std::move(isbn),
                         proxyType = queryValue(query, "proxyType"),
                         username = queryValue(query, "username"),
                         password = queryValue(query, "password"),
                         machineCode = queryValue(query, "machineCode")]() -> HttpResponse {
        // The proxy is chosen first: without one the marketplace is never asked.
        Result<std::string> proxy =
            proxyTypeManager(settings, proxyType, username, password, machineCode);
        if (!proxy) return jsonResponse(500, failureBody(proxy.error().text()));

        logf("收到请求 - 商品ID: {}", isbn);
        Result<BookInfo> book = OutGetImageByIsbns(settings, token, isbn, *proxy);
        if (!book) {
            logf("获取商品模板失败: {}", book.error());
            return jsonResponse(500, failureBody(book.error().text()));
        }
        return jsonResponse(200, successBody(dataFromBook(*book)));
    });
}

}  // namespace qimo

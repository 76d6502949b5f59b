/*
 * Answers the ISBN endpoint in two stages. The method and the required parameters are checked in
 * the handler call itself, and a refusal is returned at once. Otherwise the handler returns a
 * coroutine that waits for a proxy and then for the book lookup made through it. A failure of
 * either wait ends the work with a 500 carrying that error's text; a found book becomes a 200.
 */
#include "service/isbn_handler.hpp"

#include <string>
#include <utility>

#include "base/log.hpp"
#include "proxy/proxy_selection.hpp"
#include "service/envelope.hpp"
#include "service/request_rules.hpp"
#include "upstream/isbn_lookup.hpp"

namespace qimo {

namespace {

HttpResponse missingParameters() {
    // Built on the first refusal and shared by later ones; the language makes this initialisation
    // thread-safe. jsonResponse takes its body by value, so each answer gets a copy and the shared
    // text stays unchanged.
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

// Parameters by value (the context is only references): the coroutine outlives the request and
// the handler call it came from.
DeferredWork answerIsbn(ServiceContext context, std::string token, std::string isbn,
                        std::string proxyType, std::string username, std::string password,
                        std::string machineCode) {
    // The proxy is chosen first: without one the marketplace is never asked.
    Result<std::string> proxy = co_await proxyTypeManager(context, std::move(proxyType), std::move(username),
                                                          std::move(password), std::move(machineCode));
    if (!proxy) co_return jsonResponse(500, failureBody(proxy.error().text()));

    // Logged before the next statement, which moves isbn away.
    logf("收到请求 - 商品ID: {}", isbn);
    Result<BookInfo> book = co_await OutGetImageByIsbns(context.settings, std::move(token), std::move(isbn),
                                                        std::move(*proxy), defaultListingDraw,
                                                        context.metrics);
    if (!book) {
        logf("获取商品模板失败: {}", book.error());
        // The same status as a failed proxy choice, so a client can tell the two apart only by the
        // message.
        co_return jsonResponse(500, failureBody(book.error().text()));
    }
    co_return jsonResponse(200, successBody(dataFromBook(*book)));
}

}  // namespace

HandlerOutcome getOutGetImageByIsbnHandler(const ServiceContext& context, const HttpRequest& request) {
    if (auto refused = checkGetOnly(request)) return *refused;

    // The names are bound by position, not by text: the list must stay in the order of the names
    // on the left, or values would land in the wrong variables without a compile error.
    auto [token, isbn, proxyType, username, password, machineCode] = queryParameters(
        request, {"token", "isbn", "proxyType", "username", "password", "machineCode"});
    // An empty value counts as missing, so "token=&isbn=1" is refused too. The proxy parameters
    // are not checked here but go on to the proxy choice as they came.
    if (token.empty() || isbn.empty()) return missingParameters();

    return answerIsbn(context, std::move(token), std::move(isbn), std::move(proxyType), std::move(username),
                      std::move(password), std::move(machineCode));
}

}  // namespace qimo

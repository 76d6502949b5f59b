#include "upstream/goods_template.hpp"

#include <chrono>

#include "base/log.hpp"
#include "base/query.hpp"
#include "base/text_form.hpp"
#include "client/exchange.hpp"
#include "upstream/marketplace.hpp"

namespace qimo {

namespace {

constexpr std::chrono::seconds kTimeout{30};

std::int64_t unixSecondsNow() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Only a JSON number equal to 1 counts; "1", true and 1 inside an array do not.
bool statusIsOne(const Json& answer) {
    auto it = answer.find("status");
    return it != answer.end() && it->is_number() && it->get<double>() == 1.0;
}

const char* typeName(const Json& value) {
    switch (value.type()) {
        case Json::value_t::array:
            return "array";
        case Json::value_t::string:
            return "string";
        case Json::value_t::boolean:
            return "boolean";
        default:
            return "number";
    }
}

}  // namespace

boost::asio::awaitable<Result<Json>> outGetGoodsTplMsgLinux(GoodsTemplateQuery query,
                                                            GoodsTemplateContext context) {
    const MarketplaceSettings& settings = context.settings;
    const RequestTag& tag = context.tag;
    const std::string& token = query.token;
    if (token.empty()) co_return fail("请先登录获取Token");

    // The item ID goes out as one query value, whatever it holds ("5&isClone=0" cannot add a
    // parameter). The exchange sorts the query: isClone, itemId, v.
    std::string url = "https://" + settings.sellerHost +
                      "/pc/itemInfo/getTplFields?itemId=" + formEncode(query.itemId) +
                      "&isClone=1&v=" + std::to_string(unixSecondsNow());
    logf(tag, "请求URL: {}", url);
    if (!query.proxy.empty())
        logf(tag, "使用代理: {}", hideCredentials(query.proxy, CredentialForm::masked));

    ExchangeRequest request = marketplaceRequest({
        .url = std::move(url),
        .cookie = "PHPSESSID=" + token,
        .referer = "https://" + settings.sellerHost + "/",
        .origin = httpsOrigin(settings.sellerHost),
        .proxy = std::move(query.proxy),
        .timeout = kTimeout,
        .maxResponseBytes = settings.maxResponseBytes,
        .maxHeaderBytes = settings.maxHeaderBytes,
        .pinnedAddresses = std::move(query.proxyPins),
    });

    ExchangeResult result = co_await runExchange(std::move(request));
    if (context.metrics) context.metrics->exchangeFinished(Peer::seller, result.errors);
    if (!result.errors.empty()) co_return fail("请求失败: {}", formatErrorList(result.errors));

    if (result.statusCode != 200) {
        co_return fail("HTTP错误: {} - {}", result.statusCode, result.status);
    }

    Result<Json> parsed = parseJson(result.body);
    if (!parsed) co_return std::unexpected(wrap("解析JSON失败: ", std::move(parsed.error())));
    Json answer = std::move(*parsed);
    if (answer.is_null()) answer = Json::object();
    if (!answer.is_object()) {
        co_return std::unexpected(wrap(
            "解析JSON失败: ",
            Error{fmt::format("cannot read a JSON {} as an object", typeName(answer)), nullptr}));
    }
    if (!statusIsOne(answer)) co_return fail("API返回错误: {}", formatPlusV(answer));
    co_return answer;
}

}  // namespace qimo

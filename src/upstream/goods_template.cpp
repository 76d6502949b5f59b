#include "service/goods_template.hpp"

#include <chrono>

#include "base/log.hpp"
#include "base/query.hpp"
#include "base/text_form.hpp"
#include "upstream/exchange.hpp"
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
        case Json::value_t::array: return "array";
        case Json::value_t::string: return "string";
        case Json::value_t::boolean: return "boolean";
        default: return "number";
    }
}

}  // namespace

std::string maskProxyPassword(std::string_view proxy) {
    std::size_t authorityStart = 0;
    if (auto scheme = proxy.find("://"); scheme != std::string_view::npos) authorityStart = scheme + 3;
    std::size_t authorityEnd = proxy.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string_view::npos) authorityEnd = proxy.size();
    std::string_view authority = proxy.substr(authorityStart, authorityEnd - authorityStart);

    std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(proxy);
    std::size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) return std::string(proxy);

    std::string masked(proxy.substr(0, authorityStart + colon + 1));
    masked += "xxxxx";
    masked += proxy.substr(authorityStart + at);
    return masked;
}

Result<Json> outGetGoodsTplMsgLinux(const Settings& settings, const std::string& token,
                                    const std::string& itemId, const std::string& proxy) {
    if (token.empty()) return fail("请先登录获取Token");

    // The item ID goes out as one query value, whatever it holds ("5&isClone=0" cannot add a
    // parameter). The exchange sorts the query: isClone, itemId, v.
    std::string url = "https://" + settings.sellerHost + "/pc/itemInfo/getTplFields?itemId=" +
                      formEncode(itemId) + "&isClone=1&v=" + std::to_string(unixSecondsNow());
    logf("请求URL: {}", url);
    if (!proxy.empty()) logf("使用代理: {}", maskProxyPassword(proxy));

    UpstreamRequest request;
    request.url = std::move(url);
    request.proxy = proxy;
    request.timeout = kTimeout;
    request.headers.emplace_back("Cookie", "PHPSESSID=" + token);
    for (auto& header : browserHeaders()) request.headers.push_back(std::move(header));
    request.headers.emplace_back("Referer", "https://" + settings.sellerHost + "/");
    request.headers.emplace_back("Origin", httpsOrigin(settings.sellerHost));

    UpstreamResult result = runExchangeSync(request);
    if (!result.errors.empty()) return fail("请求失败: {}", formatErrorList(result.errors));

    if (result.statusCode != 200) {
        return fail("HTTP错误: {} - {}", result.statusCode, result.status);
    }

    Result<Json> parsed = parseJson(result.body);
    if (!parsed) return std::unexpected(wrap("解析JSON失败: ", std::move(parsed.error())));
    Json answer = std::move(*parsed);
    if (answer.is_null()) answer = Json::object();
    if (!answer.is_object()) {
        return std::unexpected(wrap(
            "解析JSON失败: ",
            Error{fmt::format("cannot read a JSON {} as an object", typeName(answer)), nullptr}));
    }
    if (!statusIsOne(answer)) return fail("API返回错误: {}", formatPlusV(answer));
    return answer;
}

}  // namespace qimo

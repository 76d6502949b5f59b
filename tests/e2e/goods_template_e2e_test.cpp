// The goods-template endpoint and the server's common answers, through the built executable.

#include <regex>
#include <string>
#include <vector>

#include "base/json.hpp"

#include "e2e/service_fixture.hpp"

namespace qimo::e2e {
namespace {

const std::string kMissingBody =
    R"({"error":"缺少必需参数: token 和 itemid",)"
    R"("example":"GET /api/goodsTemplate?token=xyz789\u0026itemId=123456\u0026proxy=http://proxy:8080",)"
    R"~("success":false,"usage":{"itemId":"商品ID","proxy":"代理地址 (可选)","token":"登录Token (PHPSESSID)"}})~"
    "\n";

class GoodsTemplateE2E : public ServiceTest {
  protected:
    void SetUp() override {
        Environment environment = baseEnvironment(freePort());
        environment["QIMO_SELLER_HOST"] = seller_.hostPort();
        startService(environment);
    }

    std::string errorOf(const std::string& body) {
        seller_.on(kTplPath, reply(200, body));
        auto response = get("/api/goodsTemplate?token=t&itemId=1");
        EXPECT_TRUE(response);
        if (!response) return "";
        EXPECT_EQ(response->status, 500) << response->body;
        return response->body;
    }

    fakes::FakeHttpServer seller_;
};

TEST_F(GoodsTemplateE2E, NonGetMethodsAreRefusedWith405OnBothRoutes) {
    for (const char* path : {"/api/goodsTemplate", "/api/outGetImageByIsbn"}) {
        for (const char* method : {"POST", "PUT", "HEAD", "DELETE"}) {
            auto response =
                testhttp::request(port_, method, std::string(path) + "?token=a&itemId=1");
            ASSERT_TRUE(response) << method << " " << path;
            EXPECT_EQ(response->status, 405) << method << " " << path;
            EXPECT_EQ(response->header("Content-Type"), "application/json");
            std::string expected = "{\"error\":\"只支持GET请求\",\"success\":false}\n";
            if (std::string_view(method) == "HEAD") {
                EXPECT_EQ(response->body, "");
                EXPECT_EQ(response->header("Content-Length"), std::to_string(expected.size()));
            } else {
                EXPECT_EQ(response->body, expected) << method << " " << path;
            }
        }
    }
    EXPECT_TRUE(seller_.requests().empty());
}

TEST_F(GoodsTemplateE2E, UnknownPathsGetThePlainNotFoundAnswer) {
    for (const char* target :
         {"/", "/api/goodsTemplate/", "/api/goodstemplate", "/api/goodsTemplate/x?token=a"}) {
        auto response = get(target);
        ASSERT_TRUE(response) << target;
        EXPECT_EQ(response->status, 404) << target;
        EXPECT_EQ(response->header("Content-Type"), "text/plain; charset=utf-8") << target;
        EXPECT_EQ(response->body, "404 page not found\n") << target;
    }
}

TEST_F(GoodsTemplateE2E, MissingParametersGetTheUsageAnswerByteForByte) {
    for (const char* query :
         {"", "?token=a", "?itemId=1", "?token=a&itemid=1", "?token=&itemId=1"}) {
        auto response = get(std::string("/api/goodsTemplate") + query);
        ASSERT_TRUE(response) << query;
        EXPECT_EQ(response->status, 400) << query;
        EXPECT_EQ(response->header("Content-Type"), "application/json");
        EXPECT_EQ(response->body, kMissingBody) << query;
    }
    EXPECT_TRUE(seller_.requests().empty());
    EXPECT_EQ(service_->stderrText(), "");  // nothing logged for a refusal
}

TEST_F(GoodsTemplateE2E, SuccessReturnsTheWholeAnswerWithKeysSortedAtEveryLevel) {
    seller_.on(kTplPath, reply(200, R"({"status":1,"msg":"ok","data":{"zeta":[{"y":1,"x":"<b>"}],)"
                                    R"("alpha":{"d":true,"c":null},"big":12345678901234567890,)"
                                    R"("huge":9007199254740993,"frac":0.000001,"tiny":1e-7}})"));
    auto response = get("/api/goodsTemplate?token=t&itemId=123456");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->header("Content-Type"), "application/json");
    EXPECT_EQ(
        response->body,
        R"({"data":{"data":{"alpha":{"c":null,"d":true},"big":12345678901234567000,)"
        R"("frac":0.000001,"huge":9007199254740992,"tiny":1e-7,"zeta":[{"x":"\u003cb\u003e","y":1}]},)"
        R"("msg":"ok","status":1},"success":true})"
        "\n");
}

TEST_F(GoodsTemplateE2E, UpstreamStatusOtherThanOneIsAnApiError) {
    EXPECT_EQ(
        errorOf(R"({"status":0,"msg":"未登录","data":{"b":[1,2],"a":null}})"),
        R"({"error":"API返回错误: map[data:map[a:\u003cnil\u003e b:[1 2]] msg:未登录 status:0]","success":false})"
        "\n");
}

TEST_F(GoodsTemplateE2E, UnreadableAnswersAreParseFailures) {
    for (const char* body : {"", "<html>login</html>", "[1,2]"}) {
        std::string answer = errorOf(body);
        EXPECT_TRUE(answer.starts_with(R"({"error":"解析JSON失败: )")) << body << " → " << answer;
    }
    seller_.on(kTplPath, reply(302, "", {{"Location", "/login"}}));
    seller_.on("/login",
               reply(200, "<!DOCTYPE html><html>请登录</html>", {{"Content-Type", "text/html"}}));
    auto redirected = get("/api/goodsTemplate?token=t&itemId=1");
    ASSERT_TRUE(redirected);
    EXPECT_EQ(redirected->status, 500);
    EXPECT_TRUE(redirected->body.starts_with(R"({"error":"解析JSON失败: )")) << redirected->body;
}

TEST_F(GoodsTemplateE2E, UpstreamHttpErrorCarriesCodeAndStatusText) {
    seller_.on(kTplPath, reply(404, "gone"));
    auto response = get("/api/goodsTemplate?token=t&itemId=1");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 500);
    EXPECT_EQ(response->body, "{\"error\":\"HTTP错误: 404 - 404 Not Found\",\"success\":false}\n");
}

TEST_F(GoodsTemplateE2E, TheUpstreamGetsTheSortedQueryAndTheMarketplaceHeaders) {
    seller_.on(kTplPath, reply(200, R"({"status":1})"));
    auto response = get("/api/goodsTemplate?token=sess%201&itemId=42&itemId=43");
    ASSERT_TRUE(response);
    ASSERT_EQ(response->status, 200) << response->body;

    auto requests = seller_.requests(kTplPath);
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_TRUE(std::regex_match(request.query, std::regex("isClone=1&itemId=42&v=[0-9]{10}")))
        << request.query;
    EXPECT_EQ(request.header("Cookie"), "PHPSESSID=sess 1");
    EXPECT_EQ(request.header("Referer"), "https://" + seller_.hostPort() + "/");
    EXPECT_EQ(request.header("Origin"), "https://" + seller_.hostPort());
    EXPECT_EQ(request.header("User-Agent"),
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/91.0.4472.124 Safari/537.36");
    EXPECT_EQ(request.header("Accept"), "application/json, text/plain, */*");
    EXPECT_EQ(request.header("Accept-Language"), "zh-CN,zh;q=0.9,en;q=0.8");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
}

TEST_F(GoodsTemplateE2E, AnItemIdHoldingAnAmpersandStaysOneValue) {
    seller_.on(kTplPath, reply(200, R"({"status":1})"));
    auto response = get("/api/goodsTemplate?token=t&itemId=5%26isClone%3D0");
    ASSERT_TRUE(response);
    auto requests = seller_.requests(kTplPath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(std::regex_match(requests[0].query,
                                 std::regex("isClone=1&itemId=5%26isClone%3D0&v=[0-9]+")))
        << requests[0].query;
}

TEST_F(GoodsTemplateE2E, LogLinesHaveTheTimePrefixAndNeverTheQuery) {
    seller_.on(kTplPath, reply(404, ""));
    fakes::FakeProxy proxy;
    auto response =
        get("/api/goodsTemplate?token=topsecret&itemId=987&proxy=http%3A%2F%2Fu%3Apw123456%40" +
            proxy.hostPort());
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 500);
    ASSERT_TRUE(service_->waitForStderr("获取商品模板失败"));

    std::string prefix = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
    std::vector<std::string> lines = service_->stderrLines();
    ASSERT_EQ(lines.size(), 4u) << service_->stderrText();
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(prefix + "收到请求 - 商品ID: 987")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(
        lines[1],
        std::regex(prefix +
                   "请求URL: https://.*/pc/itemInfo/getTplFields\\?itemId=987&isClone=1&v=[0-9]+")))
        << lines[1];
    EXPECT_TRUE(std::regex_match(
        lines[2], std::regex(prefix + "使用代理: http://u:xxxxx@" + proxy.hostPort())))
        << lines[2];
    EXPECT_TRUE(std::regex_match(
        lines[3], std::regex(prefix + "获取商品模板失败: HTTP错误: 404 - 404 Not Found")))
        << lines[3];
    EXPECT_EQ(service_->stderrText().find("topsecret"), std::string::npos);
    EXPECT_EQ(service_->stderrText().find("pw123456"), std::string::npos);
}

TEST_F(GoodsTemplateE2E, KeepAliveAndPipeliningOnOneConnection) {
    seller_.on(kTplPath, reply(200, R"({"status":1,"n":1})"));
    testhttp::RawConnection connection(port_);
    connection.send(testhttp::requestText("GET", "/api/goodsTemplate?token=t&itemId=1"));
    auto first = connection.readResponse();
    connection.send(testhttp::requestText("GET", "/api/goodsTemplate"));
    auto second = connection.readResponse();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(second->status, 400);

    // Pipelined: the slow upstream answer must still come first.
    connection.send(testhttp::requestText("GET", "/api/goodsTemplate?token=t&itemId=2") +
                    testhttp::requestText("GET", "/nowhere") +
                    testhttp::requestText("POST", "/api/goodsTemplate"));
    std::vector<int> statuses;
    for (int i = 0; i < 3; ++i) {
        auto response = connection.readResponse();
        ASSERT_TRUE(response) << i;
        statuses.push_back(response->status);
    }
    EXPECT_EQ(statuses, (std::vector<int>{200, 404, 405}));
}

TEST_F(GoodsTemplateE2E, AMalformedRequestGets400AndTheServiceGoesOn) {
    testhttp::RawConnection connection(port_);
    connection.send("GET /api/goodsTemplate HTTP/1.1\r\nHost: a\r\nBroken header\r\n\r\n");
    auto response = connection.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400);
    EXPECT_TRUE(connection.closedByPeer());

    testhttp::RawConnection big(port_);
    big.send("GET /api/goodsTemplate HTTP/1.1\r\nHost: a\r\nX: " + std::string(70000, 'x') +
             "\r\n\r\n");
    auto tooBig = big.readResponse();
    ASSERT_TRUE(tooBig);
    EXPECT_EQ(tooBig->status, 431);

    auto after = get("/api/goodsTemplate");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 400);
}

// Every answer names its request: the client's own id when it is a sane token, a new one else.
TEST_F(GoodsTemplateE2E, EveryAnswerCarriesItsRequestId) {
    seller_.on(kTplPath, reply(200, R"({"status":1})"));
    struct Case {
        const char* target;
        const char* sent;  // nullptr: no X-Request-Id
        bool kept;
    };
    for (Case c :
         {Case{"/api/goodsTemplate?token=t&itemId=1", "client-42.a_b", true},
          Case{"/api/goodsTemplate", "client-43", true}, Case{"/nowhere", "client-44", true},
          Case{"/api/goodsTemplate?token=t&itemId=1", nullptr, false},
          Case{"/api/goodsTemplate?token=t&itemId=1", "has space", false},
          Case{"/api/goodsTemplate?token=t&itemId=1", "x;y", false}}) {
        testhttp::RawConnection connection(port_);
        std::string headers =
            c.sent ? std::string("X-Request-Id: ") + c.sent + "\r\n" : std::string();
        connection.send(testhttp::requestText("GET", c.target, headers));
        auto response = connection.readResponse();
        ASSERT_TRUE(response) << c.target;
        auto id = response->header("X-Request-Id");
        ASSERT_TRUE(id) << c.target;
        if (c.kept) {
            EXPECT_EQ(*id, c.sent);
        } else {
            EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{32}"))) << *id;
        }
    }
}

// In the JSON form every line is one object; the lines a request causes carry its id.
TEST_F(GoodsTemplateE2E, JsonLogLinesCarryTheRequestIdAndEndpoint) {
    fakes::FakeHttpServer seller;
    seller.on(kTplPath, reply(404, ""));
    Environment environment = baseEnvironment(freePort());
    environment["QIMO_SELLER_HOST"] = seller.hostPort();
    environment["QIMO_LOG_FORMAT"] = "json";
    ServiceProcess service(QIMO_API_BINARY, environment);
    const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(environment["QIMO_PORT"]));
    ASSERT_TRUE(service.waitUntilListening(port));
    testhttp::RawConnection connection(port);
    connection.send(testhttp::requestText("GET", "/api/goodsTemplate?token=t&itemId=77",
                                          "X-Request-Id: trace-77\r\n"));
    auto response = connection.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 500);
    ASSERT_TRUE(service.waitForStderr("获取商品模板失败"));

    const std::regex rfc3339(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{2}:\d{2})");
    std::vector<std::string> messages;
    for (const std::string& line : service.stderrLines()) {
        Json record = Json::parse(line);
        ASSERT_TRUE(record.is_object()) << line;
        EXPECT_TRUE(std::regex_match(record["time"].get<std::string>(), rfc3339)) << line;
        EXPECT_EQ(record["request_id"], "trace-77") << line;
        EXPECT_EQ(record["endpoint"], "goodsTemplate") << line;
        messages.push_back(record["msg"]);
    }
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], "收到请求 - 商品ID: 77");
    EXPECT_TRUE(messages[1].starts_with("请求URL: https://")) << messages[1];
    EXPECT_EQ(messages[2], "获取商品模板失败: HTTP错误: 404 - 404 Not Found");
}

}  // namespace
}  // namespace qimo::e2e

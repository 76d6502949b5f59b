// A local stand-in for every peer of the service, for load runs and trying the service by hand:
// the marketplace (seller back office, search service, shop page) over HTTPS with the test CA,
// four vendor gateways on 127.0.0.2-5 at one port, and a proxy-list service handing out forward
// proxies on 127.0.0.1. Prints the settings to start the service with, then serves until
// SIGINT or SIGTERM.
//
//   qimo-simulator [--upstream-delay-ms N] [--probe-delay-ms N] [--list-size N]

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fakes.hpp"

using namespace qimo::fakes;
using std::chrono::milliseconds;

namespace {

constexpr const char* kTemplate =
    R"({"status":1,"message":"ok","data":{"itemId":"123456","tplFields":[)"
    R"({"key":"author","value":"鲁迅"},{"key":"press","value":"人民文学出版社"}]}})";

constexpr const char* kLibrary =
    R"({"status":1,"errType":"","message":"","systemTime":1700000000,"data":{"itemResponse":{)"
    R"("total":1,"list":[{"bookName":"呐喊","mid":1,"isbn":"9787020002207",)"
    R"("imgUrlEntity":{"bigImgUrl":"https://img.example/b.jpg"},)"
    R"("bookShowInfo":["鲁迅","人民文学出版社","2019-01","平装","20.00"]}]}}})";

constexpr const char* kProducts =
    R"({"status":1,"errType":"","message":"","systemTime":1700000000,"data":{"itemResponse":{)"
    R"("total":2,"list":[)"
    R"({"itemId":11,"title":"呐喊","imgUrl":"https://img.example/s1.jpg",)"
    R"("imgBigUrl":"https://img.example/l1.jpg","isbn":"9787020002207","shopId":5},)"
    R"({"itemId":12,"title":"呐喊","imgUrl":"https://img.example/s2.jpg",)"
    R"("imgBigUrl":"https://img.example/l2.jpg","isbn":"9787020002207","shopId":6}]}}})";

int intOption(int argc, char** argv, std::string_view name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (name == argv[i]) return std::atoi(argv[i + 1]);
    }
    return fallback;
}

// The gateways need one port on four addresses: take a free one on the first, retry if taken.
std::vector<std::unique_ptr<FakeProxy>> startGateways(milliseconds delay) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::vector<std::unique_ptr<FakeProxy>> gateways;
        try {
            FakeProxy::Options first;
            first.bindAddress = "127.0.0.2";
            first.delay = delay;
            gateways.push_back(std::make_unique<FakeProxy>(first));
            for (const char* address : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
                FakeProxy::Options options = first;
                options.bindAddress = address;
                options.port = gateways.front()->port();
                gateways.push_back(std::make_unique<FakeProxy>(options));
            }
            return gateways;
        } catch (const std::exception&) {
        }
    }
    std::fprintf(stderr, "could not bind the gateways\n");
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    const milliseconds upstreamDelay(intOption(argc, argv, "--upstream-delay-ms", 0));
    const milliseconds probeDelay(intOption(argc, argv, "--probe-delay-ms", 0));
    const int listSize = intOption(argc, argv, "--list-size", 12);

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any fake starts a thread

    const TestCa& ca = testCa();
    FakeHttpServer marketplace;
    marketplace.on("/pc/itemInfo/getTplFields", ScriptedResponse{200, "", {}, kTemplate, upstreamDelay, false});
    marketplace.on("/pc-gw/search-web/client/pc/bookLib/keyword/list",
                   ScriptedResponse{200, "", {}, kLibrary, upstreamDelay, false});
    marketplace.on("/pc-gw/search-web/client/pc/product/keyword/list",
                   ScriptedResponse{200, "", {}, kProducts, upstreamDelay, false});
    marketplace.on("/", ScriptedResponse{200, "", {}, "<html>shop</html>", probeDelay, false});

    auto gateways = startGateways(milliseconds(0));

    std::vector<std::unique_ptr<FakeProxy>> listed;
    std::string list;
    for (int i = 0; i < listSize; ++i) {
        listed.push_back(std::make_unique<FakeProxy>());
        list += listed.back()->hostPort() + "\n";
    }
    FakeHttpServer proxyList(FakeHttpServer::Options{.tls = false});
    proxyList.on("/api/proxies/get_proxy", ScriptedResponse{200, "", {}, list, milliseconds(0), false});

    std::printf("SSL_CERT_FILE=%s\n", ca.caFile.c_str());
    std::printf("QIMO_SELLER_HOST=%s\n", marketplace.hostPort().c_str());
    std::printf("QIMO_SEARCH_HOST=%s\n", marketplace.hostPort().c_str());
    std::printf("QIMO_ITEM_SITE_HOST=%s\n", marketplace.hostPort().c_str());
    std::printf("QIMO_SHOP_HOST=%s\n", marketplace.hostPort().c_str());
    std::printf("QIMO_GATEWAY_HOSTS=127.0.0.2,127.0.0.3,127.0.0.4,127.0.0.5\n");
    std::printf("QIMO_GATEWAY_PORT=%u\n", static_cast<unsigned>(gateways.front()->port()));
    std::printf("QIMO_PROXY_LIST_URL=%s\n", proxyList.baseUrl().c_str());
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stop, &signal);
    std::fprintf(stderr, "simulator: %zu marketplace requests served\n", marketplace.requests().size());
    return 0;
}

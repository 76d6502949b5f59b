// A local stand-in for every peer of the service, for trying it by hand (scripts/demo) and for
// load runs (bench/): the marketplace (seller back office, search service, shop page, covers)
// over HTTPS with the test CA, four vendor gateways on 127.0.0.2-5 at one port, and a proxy-list
// service handing out forward proxies on 127.0.0.1, optionally behind a network of a given round
// trip. Prints the settings to start the service
// with, then serves until SIGINT or SIGTERM. See --help.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "accounts.hpp"
#include "base/query.hpp"
#include "catalogue.hpp"
#include "fakes/fakes.hpp"
#include "options.hpp"
#include "proxy_list_service.hpp"

using namespace qimo::fakes;
using namespace qimo::simulator;
using std::chrono::milliseconds;

namespace {

ScriptedResponse answer(std::string contentType, std::string body, milliseconds delay = {}) {
    ScriptedResponse response;
    response.headers = {{"Content-Type", std::move(contentType)}};
    response.body = std::move(body);
    response.delay = delay;
    return response;
}

ScriptedResponse jsonAnswer(std::string body, milliseconds delay) {
    return answer("application/json;charset=UTF-8", std::move(body), delay);
}

std::string keyword(const RecordedRequest& request) {
    return qimo::queryValue(qimo::parseQuery(request.query), "keyword");
}

void scriptMarketplace(FakeHttpServer& marketplace, const Options& options) {
    const std::string base = marketplace.baseUrl();
    const milliseconds delay = options.upstreamDelay;
    marketplace.on("/pc/itemInfo/getTplFields", [delay](const RecordedRequest& request) {
        return jsonAnswer(
            templateAnswer(qimo::queryValue(qimo::parseQuery(request.query), "itemId")), delay);
    });
    marketplace.on("/pc-gw/search-web/client/pc/bookLib/keyword/list",
                   [base, delay](const RecordedRequest& request) {
                       return jsonAnswer(libraryAnswer(base, keyword(request)), delay);
                   });
    marketplace.on("/pc-gw/search-web/client/pc/product/keyword/list",
                   [base, delay](const RecordedRequest& request) {
                       return jsonAnswer(productAnswer(base, keyword(request)), delay);
                   });
    marketplace.on("/", answer("text/html; charset=utf-8", "<html><body>shop</body></html>\n",
                               options.probeDelay));
    for (const Book& book : catalogue()) {
        const ScriptedResponse cover = answer("image/svg+xml", coverSvg(book));
        marketplace.on(largeCover("", book), cover);
        marketplace.on(smallCover("", book), cover);
    }
}

// The gateways need one port on four addresses: take a free one on the first, retry if taken.
// None when no attempt got one.
std::vector<std::unique_ptr<FakeProxy>> startGateways(milliseconds roundTrip) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::vector<std::unique_ptr<FakeProxy>> gateways;
        try {
            FakeProxy::Options first;
            first.bindAddress = "127.0.0.2";
            first.credentials =
                std::make_pair(std::string(kGatewayUser), std::string(kGatewayPassword));
            first.delay = roundTrip;
            first.noDelay = true;
            gateways.push_back(std::make_unique<FakeProxy>(first));
            for (const char* address : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
                FakeProxy::Options options = first;
                options.bindAddress = address;
                options.port = gateways.front()->port();
                gateways.push_back(std::make_unique<FakeProxy>(options));
            }
            return gateways;
        } catch (const std::exception&) {
            continue;  // the port was taken on one of the addresses: another attempt
        }
    }
    return {};  // none: main says so and stops
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parseOptions(argc, argv);
    if (!options) return 2;
    if (options->help) {
        std::fputs(usageText().c_str(), stdout);
        return 0;
    }

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any fake starts a thread

    // The CA's files are removed at exit (returning from main), so stop by signal, never _exit.
    const TestCa& ca = testCa();
    // Every socket with TCP_NODELAY, as real servers and proxies set it: with Nagle's algorithm a
    // client that writes a request in two pieces would wait for a delayed acknowledgement.
    FakeHttpServer::Options serverOptions;
    serverOptions.roundTrip = options->roundTrip;
    serverOptions.noDelay = true;
    FakeHttpServer marketplace(serverOptions);
    scriptMarketplace(marketplace, *options);

    auto gateways = startGateways(options->roundTrip);
    if (gateways.empty()) {
        std::fprintf(stderr, "qimo-simulator: could not bind the gateways\n");
        return 1;
    }

    std::vector<std::unique_ptr<FakeProxy>> listed;
    std::vector<std::string> hostPorts;
    FakeProxy::Options listedOptions;
    listedOptions.delay = options->roundTrip;
    listedOptions.noDelay = true;
    if (!options->bareListProxy.empty()) {
        FakeProxy::Options bare = listedOptions;
        bare.bindAddress = options->bareListProxy;
        bare.port = 80;
        try {
            listed.push_back(std::make_unique<FakeProxy>(bare));
        } catch (const std::exception& error) {
            std::fprintf(stderr, "qimo-simulator: no proxy on %s:80: %s\n",
                         options->bareListProxy.c_str(), error.what());
            return 1;
        }
        hostPorts.push_back(options->bareListProxy);
    }
    for (int i = 0; i < options->listSize; ++i) {
        listed.push_back(std::make_unique<FakeProxy>(listedOptions));
        hostPorts.push_back(listed.back()->hostPort());
    }
    FakeHttpServer::Options listOptions = serverOptions;
    listOptions.tls = false;
    FakeHttpServer proxyList(listOptions);
    proxyList.on("/api/proxies/get_proxy", [hostPorts](const RecordedRequest& request) {
        return proxyListAnswer(request, hostPorts);
    });

    // Settings of the service first, then the values a client of the demo uses; the last line
    // tells a script that everything is listening.
    std::printf("SSL_CERT_FILE=%s\n", ca.caFile.c_str());
    std::printf("QIMO_SELLER_HOST=%s\n", marketplace.hostPort().c_str());
    std::printf("QIMO_SEARCH_HOST=%s\n", marketplace.hostPort().c_str());
    std::printf("QIMO_ITEM_SITE_HOST=%s\n", marketplace.hostPort().c_str());
    std::printf("QIMO_SHOP_HOST=%s\n", marketplace.hostPort().c_str());
    std::printf("QIMO_GATEWAY_HOSTS=127.0.0.2,127.0.0.3,127.0.0.4,127.0.0.5\n");
    std::printf("QIMO_GATEWAY_PORT=%u\n", static_cast<unsigned>(gateways.front()->port()));
    std::printf("QIMO_PROXY_LIST_URL=%s\n", proxyList.baseUrl().c_str());
    std::printf("QIMO_AGENT_ID=%s\n", kAgentId);
    std::printf("QIMO_SIGN_SALT=%s\n", kSignSalt);
    std::printf("SIMULATOR_PROXY=%s\n", listed.front()->url().c_str());
    std::printf("SIMULATOR_GATEWAY_USER=%s\n", kGatewayUser);
    std::printf("SIMULATOR_GATEWAY_PASSWORD=%s\n", kGatewayPassword);
    std::printf("SIMULATOR_MACHINE_CODE=%s\n", kMachineCode);
    std::printf("SIMULATOR_READY=1\n");
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stop, &signal);
    std::fprintf(stderr, "qimo-simulator: %zu marketplace requests served\n",
                 marketplace.requests().size());
    return 0;
}

#pragma once

// Shared set-up of the end-to-end tests: the built service started against loopback fakes.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "e2e/service_process.hpp"
#include "fakes/fakes.hpp"
#include "support/raw_http.hpp"

namespace qimo::e2e {

// The marketplace paths the service asks, and one book as both searches answer it.
inline constexpr const char* kTplPath = "/pc/itemInfo/getTplFields";
inline constexpr const char* kLibraryPath = "/pc-gw/search-web/client/pc/bookLib/keyword/list";
inline constexpr const char* kProductPath = "/pc-gw/search-web/client/pc/product/keyword/list";

inline constexpr const char* kLibraryAnswer =
    R"({"status":1,"errType":"","message":"","systemTime":0,"data":{"itemResponse":{"total":1,"list":[
  {"bookName":"红楼梦","mid":5,"imgUrlEntity":{"bigImgUrl":"https://img.test/big.jpg"},"isbn":"9787020002207",
   "bookShowInfo":["曹雪芹","人民文学出版社","1996-12","平装","59.70"]}]}}})";
inline constexpr const char* kProductAnswer =
    R"({"status":1,"errType":"","message":"","systemTime":0,"data":{"itemResponse":{"total":1,"list":[
  {"itemId":1,"title":"红楼梦 上下","imgUrl":"https://img.test/small.jpg","imgBigUrl":"https://img.test/b.jpg",
   "author":"曹雪芹","pubDateText":"","isbn":"9787020002207","press":"人民文学出版社","shopId":2,"tplRecords":[]}]}}})";

// The environment that points a service at the given seller fake and trusts the test CA.
inline Environment baseEnvironment(std::uint16_t port) {
    return Environment{
        {"QIMO_PORT", std::to_string(port)},
        {"SSL_CERT_FILE", fakes::testCa().caFile},
        // Dead ends for everything a test does not point elsewhere.
        {"QIMO_SELLER_HOST", "127.0.0.1:" + std::to_string(fakes::closedPort())},
        {"QIMO_SEARCH_HOST", "127.0.0.1:" + std::to_string(fakes::closedPort())},
        {"QIMO_SHOP_HOST", "127.0.0.1:" + std::to_string(fakes::closedPort())},
        {"QIMO_ITEM_SITE_HOST", "item.test"},
        {"QIMO_GATEWAY_HOSTS", "127.0.0.1"},
        {"QIMO_GATEWAY_PORT", std::to_string(fakes::closedPort())},
        {"QIMO_PROXY_LIST_URL", "http://127.0.0.1:" + std::to_string(fakes::closedPort())},
        // No admin listener: its default port would collide between services started at once.
        {"QIMO_ADMIN_ADDR", ""},
    };
}

inline fakes::ScriptedResponse reply(int status, std::string body, fakes::HeaderList headers = {}) {
    fakes::ScriptedResponse response;
    response.status = status;
    response.body = std::move(body);
    response.headers = std::move(headers);
    return response;
}

class ServiceTest : public ::testing::Test {
  protected:
    // Starts the service with the environment; fails the test when it does not come up. A public
    // port that another test took after freePort() picked it is picked again.
    void startService(const Environment& environment) {
        Environment chosen = environment;
        for (int attempt = 1;; ++attempt) {
            port_ = static_cast<std::uint16_t>(std::stoi(chosen.at("QIMO_PORT")));
            service_ = std::make_unique<ServiceProcess>(QIMO_API_BINARY, chosen);
            if (service_->waitUntilListening(port_)) return;
            const bool portTaken =
                service_->stdoutText().find("bind: Address already in use") != std::string::npos;
            if (!portTaken || attempt == 3) break;
            chosen["QIMO_PORT"] = std::to_string(freePort());
        }
        FAIL() << "the service did not come up\nstdout: " << service_->stdoutText()
               << "\nstderr: " << service_->stderrText();
    }

    std::optional<testhttp::RawResponse> get(const std::string& target) {
        return testhttp::request(port_, "GET", target);
    }

    std::uint16_t port_ = 0;
    std::unique_ptr<ServiceProcess> service_;
};

}  // namespace qimo::e2e

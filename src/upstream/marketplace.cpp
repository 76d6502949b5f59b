#include "upstream/marketplace.hpp"

namespace qimo {

Headers browserHeaders() {
    return {
        {"User-Agent",
         "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/91.0.4472.124 Safari/537.36"},
        {"Accept", "application/json, text/plain, */*"},
        {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"},
    };
}

std::string httpsOrigin(std::string_view host) { return "https://" + std::string(host); }

}  // namespace qimo

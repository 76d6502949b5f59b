#pragma once

// What every marketplace lookup sends besides its own Cookie and Referer.

#include <string>
#include <string_view>

#include "upstream/exchange.hpp"

namespace qimo {

// User-Agent, Accept and Accept-Language of a desktop browser.
Headers browserHeaders();

// "https://" + host
std::string httpsOrigin(std::string_view host);

}  // namespace qimo

#pragma once

// What the endpoint handlers work with: the settings, the process's one proxy health registry and
// one random source, and the metrics. It is the proxy code's context as it stands: the handlers
// hand it down unchanged. main creates it once; a test builds its own.

#include "proxy/proxy_context.hpp"

namespace qimo {

using ServiceContext = ProxyContext;

}  // namespace qimo

#pragma once

// GET /api/goodsTemplate?token=..&itemId=..[&proxy=..]: the item's template fields in the envelope.

#include "base/settings.hpp"
#include "service/http_types.hpp"

namespace qimo {

// Refusals (405, 400) come back at once; the upstream lookup comes back as deferred work.
HandlerOutcome getGoodsTemplateHandler(const Settings& settings, const HttpRequest& request);

}  // namespace qimo

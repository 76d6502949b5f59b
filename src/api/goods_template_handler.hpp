#pragma once

// GET /api/goodsTemplate?token=..&itemId=..[&proxy=..]: the item's template fields in the envelope.

#include "api/service_context.hpp"
#include "http/handler.hpp"

namespace qimo {

// Refusals (405, 400) come back at once; the upstream lookup comes back as a coroutine.
HandlerOutcome getGoodsTemplateHandler(const ServiceContext& context, const HttpRequest& request);

}  // namespace qimo

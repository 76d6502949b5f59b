#pragma once

// GET
// /api/outGetImageByIsbn?token=..&isbn=..&proxyType=..[&username=..&password=..|&machineCode=..]:
// the book record for an ISBN, looked up through a proxy the service selects.

#include "api/service_context.hpp"
#include "http/handler.hpp"

namespace qimo {

// Refusals (405, 400) come back at once; proxy selection and lookup come back as a coroutine.
HandlerOutcome getOutGetImageByIsbnHandler(const ServiceContext& context,
                                           const HttpRequest& request);

}  // namespace qimo

#pragma once

// GET /api/outGetImageByIsbn?token=..&isbn=..&proxyType=..[&username=..&password=..|&machineCode=..]:
// the book record for an ISBN, looked up through a proxy the service selects.

#include "base/settings.hpp"
#include "service/http_types.hpp"

namespace qimo {

// Refusals (405, 400) come back at once; proxy selection and lookup come back as deferred work.
HandlerOutcome getOutGetImageByIsbnHandler(const Settings& settings, const HttpRequest& request);

}  // namespace qimo

/*
 * Lists the status page's static files, pairing each URL path with its content type and embedded
 * content.
 */
#include "admin/status_assets.hpp"

namespace qimo {

const std::vector<StatusAsset>& statusAssets() {
    // Built on the first call and kept until the program ends, which adminRoutes relies on: its
    // handlers hold references to the elements.
    static const std::vector<StatusAsset> kAssets{
        {"/status/status.css", "text/css; charset=utf-8", embeddedStatusAsset("status.css")},
        {"/status/status.js", "text/javascript; charset=utf-8", embeddedStatusAsset("status.js")},
        {"/status/favicon.svg", "image/svg+xml", embeddedStatusAsset("favicon.svg")},
        {"/status/uPlot.iife.min.js", "text/javascript; charset=utf-8",
         embeddedStatusAsset("uplot/uPlot.iife.min.js")},
        {"/status/uPlot.min.css", "text/css; charset=utf-8",
         embeddedStatusAsset("uplot/uPlot.min.css")},
        {"/status/uPlot.LICENSE.txt", "text/plain; charset=utf-8",
         embeddedStatusAsset("uplot/LICENSE")},
    };
    return kAssets;
}

}  // namespace qimo

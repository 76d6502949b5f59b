#pragma once

// The files the status page loads, built into the binary (cmake/embed_assets.cmake) and served
// from the admin port under /status/: its style, its script and the chart library (uPlot,
// vendored in src/admin/assets/uplot at the version tools/uplot pins, with its licence). Nothing
// comes from elsewhere, so the page works offline under a policy that allows only the port itself.

#include <string_view>
#include <vector>

namespace qimo {

struct StatusAsset {
    std::string_view path;  // "/status/status.js"
    std::string_view contentType;
    std::string_view body;
};

// Every asset, by the path it is served under.
const std::vector<StatusAsset>& statusAssets();

// The bytes of one file under src/admin/assets by its relative path; empty when there is none.
std::string_view embeddedStatusAsset(std::string_view name);

// The Content-Security-Policy of the page and its assets: scripts, style and fetches from the
// admin port only, no inline script or style, no frames, no forms.
inline constexpr std::string_view kStatusContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace qimo

/*
 * Reads the log's form from the environment; one declaration serves the listing, the lookup and
 * the error.
 */
#include "base/log_settings.hpp"

#include <array>
#include <string_view>

namespace qimo {

namespace {

constexpr SettingDeclaration kLogFormat{
    .name = "QIMO_LOG_FORMAT",
    .fallback = "text",
    .defaultNote = "",
    .accepts = "`text` or `json`",
    .meaning =
        "the log's form: dated lines, or one JSON object a line with the request's id "
        "([logs](operations.md#logs))",
};

constexpr std::array kDeclarations{kLogFormat};

}  // namespace

// The span views an array with static storage, so it stays valid after the return.
std::span<const SettingDeclaration> logSettingDeclarations() { return kDeclarations; }

Result<LogFormat> loadLogFormat(const Environment& env) {
    const std::string_view format = env.value(kLogFormat);
    // Matching is case-sensitive: a format of "JSON" falls through to the error.
    if (format == "text") return LogFormat::text;
    if (format == "json") return LogFormat::json;
    return unusableSetting(kLogFormat, format, "text or json");
}

}  // namespace qimo

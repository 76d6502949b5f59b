#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace qimo {

// A failure as a value: the message text a caller shows, and for a wrapped error the cause it
// was built from (kept so that callers can still inspect what went wrong underneath).
struct Error {
    std::string message;
    std::shared_ptr<const Error> cause;

    const std::string& text() const { return message; }
};

template <typename T>
using Result = std::expected<T, Error>;

// Success-or-error for operations that produce nothing.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error{std::move(message), nullptr});
}

template <typename... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected(Error{fmt::format(format, std::forward<Args>(args)...), nullptr});
}

// Builds "prefix" + the cause's text and keeps the cause attached.
Error wrap(std::string_view prefix, Error cause);

using ErrorList = std::vector<Error>;

}  // namespace qimo

template <>
struct fmt::formatter<qimo::Error> : fmt::formatter<std::string_view> {
    auto format(const qimo::Error& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message, ctx);
    }
};

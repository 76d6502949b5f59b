/*
 * Copies the cause's text into the new message before moving the cause away.
 */
#include "base/error.hpp"

namespace qimo {

Error wrap(std::string_view prefix, Error cause) {
    std::string message(prefix);
    message += cause.message;
    return Error{std::move(message), std::make_shared<const Error>(std::move(cause))};
}

}  // namespace qimo

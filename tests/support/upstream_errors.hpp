#pragma once

// An exchange's errors, one indented line each: what a failed assertion on its result shows.

#include <string>

#include "client/exchange.hpp"

namespace qimo::testing {

inline std::string errorLines(const ExchangeResult& result) {
    std::string out;
    for (const auto& error : result.errors) out += "\n  " + error.text();
    return out;
}

}  // namespace qimo::testing

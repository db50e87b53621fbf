// What an answer of the cabinet's server means: its data, or the error the
// status and the envelope name.
#pragma once

#include <string>
#include <string_view>

#include "api/errors.hpp"
#include "core/json.hpp"

namespace zm::api::detail {

// Only 2xx carries data; location is the answer's Location header ("" when
// it has none).
Result<json::Value> Interpret(int status, std::string_view location, const std::string& body);

}  // namespace zm::api::detail

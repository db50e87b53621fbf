// The JSON forms of a printer and its health, for the settings and local APIs.
#pragma once

#include "core/json.hpp"
#include "printer/health.hpp"
#include "printer/printer.hpp"

namespace zm::printer {

// Keys are the field names ("Key", "Name", …, "OneLanguage"); callers may add
// their own keys after them.
json::Object ToJSON(const Info& info);
// "offline" and "reason", each left out when empty.
json::Object ToJSON(const Health& h);

}  // namespace zm::printer

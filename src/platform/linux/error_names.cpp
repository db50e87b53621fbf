#include <string.h>

#include <fmt/format.h>

#include "platform/system_error.hpp"

namespace zm::platform {

std::string SystemCodeName(int code) {
  if (const char* name = ::strerrorname_np(code)) return name;
  return fmt::format("код {}", code);
}

}  // namespace zm::platform

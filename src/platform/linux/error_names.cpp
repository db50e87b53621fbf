#include <string.h>

#include <fmt/format.h>

#include "platform/system_error.hpp"

namespace zm::platform {

std::string SystemCodeName(int code) {
  if (const char* name = ::strerrorname_np(code)) return name;
  return fmt::format("код {}", code);
}

// The system's codes are the C library's numbers here.
std::string ErrnoName(int code) { return SystemCodeName(code); }

}  // namespace zm::platform

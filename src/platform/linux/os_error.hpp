// Turns errno into an error value in the system's usual "op path: reason" form.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/files.hpp"

namespace zm::platform::linux_impl {

inline std::string reason(int err) {
  std::string r = std::strerror(err);
  if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z' && !(r.size() > 1 && r[1] >= 'A' && r[1] <= 'Z'))
    r[0] = static_cast<char>(r[0] - 'A' + 'a');
  return r;
}

inline Error osError(std::string_view op, std::string_view path, int err) {
  std::string text = path.empty() ? fmt::format("{}: {}", op, reason(err)) : fmt::format("{} {}: {}", op, path, reason(err));
  if (err == ENOENT) return Error(std::move(text), {ErrNotExist});
  return Error(std::move(text));
}

}  // namespace zm::platform::linux_impl

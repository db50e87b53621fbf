// Turns errno into an error value in the user's words: «не удалось открыть
// /путь: нет такого файла или папки [ENOENT]».
#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error.hpp"
#include "platform/files.hpp"
#include "platform/system_error.hpp"

namespace zm::platform::linux_impl {

inline std::string reason(int err) { return SystemReason(std::error_code(err, std::system_category())); }

inline Error osError(std::string_view op, std::string_view path, int err) {
  std::string text = FailureText(op, path, std::error_code(err, std::system_category()));
  if (err == ENOENT) return Error(std::move(text), {ErrNotExist});
  return Error(std::move(text));
}

}  // namespace zm::platform::linux_impl

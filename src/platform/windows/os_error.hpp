// Turns a Win32 error code into an error value in the user's words: «не
// удалось открыть C:\путь: нет такого файла или папки [ERROR_FILE_NOT_FOUND]».
#pragma once

#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>
#include <windows.h>

#include "core/error.hpp"
#include "platform/files.hpp"
#include "platform/system_error.hpp"

namespace zm::platform::windows_impl {

// Boost's system category maps Win32 codes onto the portable conditions the
// phrase table is keyed on.
inline boost::system::error_code winCode(DWORD err) {
  return {static_cast<int>(err), boost::system::system_category()};
}

inline Error winError(std::string_view op, std::string_view what, DWORD err) {
  std::string text = FailureText(op, what, winCode(err));
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return Error(std::move(text), {ErrNotExist});
  return Error(std::move(text));
}

inline Error lastError(std::string_view op, std::string_view what) { return winError(op, what, ::GetLastError()); }

}  // namespace zm::platform::windows_impl

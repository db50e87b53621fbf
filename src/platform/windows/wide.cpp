/*
 * Converts between UTF-8 and UTF-16 and reads environment variables, asking Windows for the size
 * first and filling a string second.
 */
#include "platform/windows/wide.hpp"

#include <windows.h>

namespace zm::platform::windows_impl {

std::wstring Widen(std::string_view utf8) {
  // The conversion call fails on a zero length, so empty text returns before it.
  if (utf8.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  // With an explicit length n counts no terminator: L"Ж" gives 2.
  int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::optional<std::wstring> EnvVar(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring v(n, L'\0');
  n = ::GetEnvironmentVariableW(name, v.data(), n);
  if (n == 0) return std::nullopt;
  // The size query counted the terminating zero, the read does not: for "abc" n goes from 4 to 3.
  v.resize(n);
  return v;
}

}  // namespace zm::platform::windows_impl

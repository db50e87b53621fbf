// A path's text in UTF-8 and back, the same on every system: the standard
// library's narrow conversions use the ANSI code page on Windows, which
// cannot hold every user's Cyrillic folder names.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zm {

inline std::string PathUTF8(const std::filesystem::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

inline std::filesystem::path UTF8Path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace zm

#include "pairing/one_line.hpp"

#include <re2/re2.h>

namespace zm::pairing {

std::string oneLine(std::string_view text) {
  // Cc and Z hold every white-space character; Cf the invisible ones.
  static const RE2 runs(R"([\p{Cc}\p{Cf}\p{Z}]+)");
  std::string s(text);
  RE2::GlobalReplace(&s, runs, " ");
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

}  // namespace zm::pairing

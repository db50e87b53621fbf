// The command line: three boolean flags, one or two leading dashes.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace zm::app {

struct Flags {
  bool minimized = false;
  bool restarted = false;
  bool version = false;
};

// What parsing ends with: the flags, or an exit with a text for standard error.
struct FlagExit {
  int status;
  std::string stderrText;
};

std::variant<Flags, FlagExit> ParseFlags(const std::string& program, const std::vector<std::string>& args);

}  // namespace zm::app

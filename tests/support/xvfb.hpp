// A private X server for one test, on a display number it picks itself,
// and xdotool/xprop runs against it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace zm::testing {

class Xvfb {
 public:
  explicit Xvfb(int depth = 24);
  ~Xvfb();
  // ":N"; empty when the server did not start.
  const std::string& Name() const { return name_; }

  // Runs a client tool (xdotool, xprop) on this display; its exit status
  // and what it printed.
  struct Output {
    int status;
    std::string out;
  };
  Output Run(const std::string& tool, std::vector<std::string> args) const;

 private:
  std::unique_ptr<Process> server_;
  std::string name_;
};

}  // namespace zm::testing

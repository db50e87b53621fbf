#include "support/xvfb.hpp"

#include <signal.h>

#include <chrono>
#include <thread>

namespace zm::testing {

using namespace std::chrono_literals;

Xvfb::Xvfb(int depth) {
  // -displayfd: the server takes the first free display and writes its number.
  // Only the abstract socket tells servers started together apart, so local
  // connections stay on: without them two tests share one display.
  // -noreset keeps what tests put on the root window between clients.
  server_ = std::make_unique<Process>("/usr/bin/Xvfb",
                                      std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1280x1024x" + std::to_string(depth),
                                                               "-nolisten", "tcp", "-noreset"},
                                      std::map<std::string, std::string>{});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string out = server_->Stdout();
    if (auto nl = out.find('\n'); nl != std::string::npos) {
      name_ = ":" + out.substr(0, nl);
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
}

Xvfb::~Xvfb() {
  server_->Signal(SIGTERM);
  server_->Wait(5s);
}

Xvfb::Output Xvfb::Run(const std::string& tool, std::vector<std::string> args) const {
  Process p("/usr/bin/" + tool, std::move(args), {{"DISPLAY", name_}});
  const auto status = p.Wait(10s);
  return {status.value_or(-1), p.Stdout()};
}

}  // namespace zm::testing

// The one logger every component writes whole Russian sentences to.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/strings.hpp"

namespace zm {

class Logger {
 public:
  using Sink = std::function<void(std::string_view message)>;
  explicit Logger(Sink sink) : sink_(std::move(sink)) {}

  // One call is one line: what a message carries from outside (a terminal's
  // id, a server's answer) cannot start a line of its own. A final line
  // break is the line's own end.
  void Print(std::string_view message) const {
    if (!sink_) return;
    if (message.ends_with('\n')) message.remove_suffix(1);
    sink_(EscapeControls(message));
  }
  template <class... A>
  void Printf(fmt::format_string<A...> f, A&&... args) const {
    Print(fmt::format(f, std::forward<A>(args)...));
  }

 private:
  Sink sink_;
};

using LoggerPtr = std::shared_ptr<Logger>;

}  // namespace zm

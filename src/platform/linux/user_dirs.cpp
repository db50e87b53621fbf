#include "platform/linux/user_dirs.hpp"

#include <optional>
#include <string>

namespace zm::platform::linux_impl {
namespace fs = std::filesystem;

namespace {

// The value of one line: "$HOME/…" or an absolute path in double quotes,
// with the shell's backslash escapes inside. Anything else is ignored, as
// xdg-user-dirs does.
std::optional<fs::path> lineValue(std::string_view quoted, const fs::path& home) {
  if (quoted.size() < 2 || quoted.front() != '"') return std::nullopt;
  std::string v;
  size_t i = 1;
  for (; i < quoted.size() && quoted[i] != '"'; ++i) {
    if (quoted[i] == '\\' && i + 1 < quoted.size()) ++i;
    v += quoted[i];
  }
  if (i == quoted.size()) return std::nullopt;
  if (v == "$HOME" || v == "$HOME/") return home;  // the folder is switched off: home stands for it
  if (v.starts_with("$HOME/")) return home / v.substr(6);
  if (v.starts_with("/")) return fs::path(v);
  return std::nullopt;
}

}  // namespace

fs::path DesktopDir(std::string_view file, const fs::path& home) {
  std::optional<fs::path> found;
  constexpr std::string_view kKey = "XDG_DESKTOP_DIR=";
  while (!file.empty()) {
    size_t nl = file.find('\n');
    std::string_view line = file.substr(0, nl);
    file.remove_prefix(nl == std::string_view::npos ? file.size() : nl + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (auto v = lineValue(line, home)) found = v;
  }
  return found.value_or(home / "Desktop");
}

}  // namespace zm::platform::linux_impl

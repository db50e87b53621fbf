/*
 * Finds the user's settings, data and runtime folders from the environment. Settings and data fall
 * back to a folder under HOME and fail without it; the runtime folder has no fallback and may be
 * absent.
 */
#include "platform/paths.hpp"

#include <cstdlib>

namespace zm::platform {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  // Unset, empty and relative values are treated alike, so a result never depends on the current
  // folder.
  if (!v || !*v || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

Result<fs::path> underHome(const char* xdg, const char* fallback) {
  if (auto p = absoluteEnv(xdg)) return *p;
  if (auto home = absoluteEnv("HOME")) return *home / fallback;
  return Fail(Errorf("не найдена домашняя папка: не заданы ни {}, ни HOME", xdg));
}

}  // namespace

Result<fs::path> RoamingAppData() { return underHome("XDG_CONFIG_HOME", ".config"); }
std::optional<fs::path> RuntimeDir() { return absoluteEnv("XDG_RUNTIME_DIR"); }
Result<fs::path> PrivateDataDir() { return underHome("XDG_DATA_HOME", ".local/share"); }

}  // namespace zm::platform

// The roaming folder is the one %APPDATA% names (what the user or an
// administrator set wins), else the known folder.
#include "platform/paths.hpp"

#include <windows.h>

#include <shlobj.h>

#include "platform/windows/wide.hpp"

namespace zm::platform {
namespace fs = std::filesystem;
using windows_impl::EnvVar;

namespace {

Result<fs::path> folder(const wchar_t* var, const KNOWNFOLDERID& known, const char* what) {
  if (auto v = EnvVar(var)) {
    fs::path p(*v);
    if (p.is_absolute()) return p;
  }
  PWSTR found = nullptr;
  HRESULT hr = ::SHGetKnownFolderPath(known, KF_FLAG_DEFAULT, nullptr, &found);
  fs::path p = SUCCEEDED(hr) && found ? fs::path(found) : fs::path();
  ::CoTaskMemFree(found);
  if (p.empty()) return Fail(Errorf("не найдена папка {} пользователя: не задана переменная и система её не назвала", what));
  return p;
}

}  // namespace

Result<fs::path> RoamingAppData() { return folder(L"APPDATA", FOLDERID_RoamingAppData, "AppData"); }
std::optional<fs::path> RuntimeDir() { return std::nullopt; }
Result<fs::path> PrivateDataDir() { return folder(L"LOCALAPPDATA", FOLDERID_LocalAppData, "LocalAppData"); }

}  // namespace zm::platform

// The roaming folder is the one %APPDATA% names (what the user or an
// administrator set wins), else the known folder.
#include "platform/paths.hpp"

#include <windows.h>

#include <shlobj.h>

#include "core/path_text.hpp"
#include "platform/windows/wide.hpp"

namespace zm::platform {
namespace fs = std::filesystem;
using windows_impl::EnvVar;
using windows_impl::Narrow;

namespace {

Result<fs::path> folder(const wchar_t* var, const KNOWNFOLDERID& known, const char* what) {
  if (auto v = EnvVar(var)) {
    fs::path p(*v);
    // Made anew, it would hide the user's settings where the variable was
    // meant to lead (a roaming profile not yet reached, a drive not there).
    if (p.is_absolute() && ::GetFileAttributesW(p.c_str()) == INVALID_FILE_ATTRIBUTES &&
        (::GetLastError() == ERROR_FILE_NOT_FOUND || ::GetLastError() == ERROR_PATH_NOT_FOUND))
      return Fail(Errorf("папки {} из переменной {} нет, а настройки Мостина хранятся в ней", PathUTF8(p),
                         Narrow(var)));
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

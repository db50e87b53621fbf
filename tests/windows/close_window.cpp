// Asks one copy of the program to quit the way Windows does it for
// `taskkill` without /F: WM_CLOSE to its top-level window. The copy is the
// one whose image is the given file, so tests that share a Wine session
// never stop each other's programs.
//   close-window.exe IMAGE-PATH
// Exit status: 0 the message was posted, 3 no such window within 2 s, 2 usage.
#include <windows.h>

#include <string>

namespace {

struct Search {
  std::wstring image;
  int posted = 0;
};

std::wstring FullPath(const wchar_t* path) {
  wchar_t buf[32768];
  DWORD n = GetFullPathNameW(path, 32768, buf, nullptr);
  return n > 0 && n < 32768 ? std::wstring(buf, n) : std::wstring(path);
}

std::wstring ImageOf(DWORD pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return L"";
  wchar_t buf[32768];
  DWORD n = 32768;
  std::wstring image = QueryFullProcessImageNameW(h, 0, buf, &n) ? std::wstring(buf, n) : L"";
  CloseHandle(h);
  return image;
}

BOOL CALLBACK Visit(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<Search*>(param);
  wchar_t cls[64];
  if (GetClassNameW(window, cls, 64) == 0 || lstrcmpW(cls, L"ZenvirMostin") != 0) return TRUE;
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (lstrcmpiW(ImageOf(pid).c_str(), search->image.c_str()) != 0) return TRUE;
  if (PostMessageW(window, WM_CLOSE, 0, 0)) ++search->posted;
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  Search search{FullPath(argv[1])};
  // The window comes a moment after the start line.
  for (int i = 0; i < 40 && search.posted == 0; ++i) {
    EnumWindows(Visit, reinterpret_cast<LPARAM>(&search));
    if (search.posted == 0) Sleep(50);
  }
  return search.posted > 0 ? 0 : 3;
}

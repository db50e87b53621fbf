#include "platform/system.hpp"

#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include <mutex>

#include <fmt/format.h>

#include "platform/windows/os_error.hpp"
#include "platform/windows/wide.hpp"

namespace zm::platform {

using windows_impl::Narrow;
using windows_impl::Widen;

// The DNS host name, as users and the cabinet know the computer, not the
// upper-case NetBIOS name.
std::string HostName() {
  wchar_t buf[256] = {};
  DWORD n = static_cast<DWORD>(std::size(buf));
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return "";
  return Narrow(std::wstring_view(buf, n));
}

std::string OSWord() { return "windows"; }

// The program is built for x86-64 only; an ARM computer runs it emulated.
std::string ArchWord() { return "amd64"; }

int LocalOffsetSeconds(Time t) {
  // FILETIME counts 100 ns from 1601, 11644473600 s before the Unix epoch.
  const int64_t ticks = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count() * 10000000LL +
                        11644473600LL * 10000000LL;
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{}, local{};
  if (!::FileTimeToSystemTime(&ft, &utc) || !::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return 0;
  FILETIME lft{};
  if (!::SystemTimeToFileTime(&local, &lft)) return 0;
  const int64_t localTicks = (static_cast<int64_t>(lft.dwHighDateTime) << 32) | lft.dwLowDateTime;
  return static_cast<int>((localTicks - ticks) / 10000000LL);
}

namespace {

// The shell's answers of 32 and below are failures, each with its meaning.
std::string shellFailure(INT_PTR r) {
  switch (r) {
    case 0:
    case SE_ERR_OOM: return "не хватает памяти";
    case SE_ERR_NOASSOC: return "не найдена программа, которая открывает ссылки";
    case SE_ERR_ACCESSDENIED: return "нет доступа";
    case SE_ERR_FNF:
    case SE_ERR_PNF: return "программа, которая открывает ссылки, не найдена";
    default: return fmt::format("оболочка Windows ответила кодом {}", static_cast<int>(r));
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A file's address goes to the shell as the file's path, which its type's
// program (the browser, for a page) opens: the shell reads the escapes of a
// file address in the ANSI code page, which cannot hold every user's letters.
std::wstring shellTarget(const std::string& url) {
  constexpr std::string_view file = "file:///";
  if (!url.starts_with(file)) return Widen(url);
  std::string path;
  for (size_t i = file.size(); i < url.size(); ++i) {
    int hi = i + 2 < url.size() ? hexDigit(url[i + 1]) : -1, lo = hi >= 0 ? hexDigit(url[i + 2]) : -1;
    if (url[i] == '%' && lo >= 0) {
      path += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      path += url[i] == '/' ? '\\' : url[i];
    }
  }
  return Widen(path);
}

}  // namespace

Result<void> OpenURL(const std::string& url) {
  // The shell's handlers may be COM objects of this thread's apartment.
  HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  auto r = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", shellTarget(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (SUCCEEDED(com)) ::CoUninitialize();
  if (r <= 32) return Fail(Errorf("не удалось открыть ссылку: {}", shellFailure(r)));
  return Ok();
}

bool IsRemoteSession() { return ::GetSystemMetrics(SM_REMOTESESSION) != 0; }

void ReleaseFreeMemory() { ::HeapCompact(::GetProcessHeap(), 0); }

namespace {

// A program of the desktop has no standard streams unless it was given
// some; started from a console it writes into that console.
HANDLE streamHandle(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  if (h && h != INVALID_HANDLE_VALUE) return h;
  static std::once_flag attached;
  static HANDLE console = INVALID_HANDLE_VALUE;
  std::call_once(attached, [] {
    if (::AttachConsole(ATTACH_PARENT_PROCESS))
      console = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  });
  return console;
}

void writeStream(DWORD which, std::string_view text) {
  HANDLE h = streamHandle(which);
  if (h == INVALID_HANDLE_VALUE || text.empty()) return;
  DWORD mode = 0, wrote = 0;
  // A console takes UTF-16; a pipe or file gets the UTF-8 bytes.
  if (::GetConsoleMode(h, &mode)) {
    std::wstring wide = Widen(text);
    ::WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &wrote, nullptr);
    return;
  }
  while (!text.empty()) {
    if (!::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr) || wrote == 0) return;
    text.remove_prefix(wrote);
  }
}

}  // namespace

void WriteStderr(std::string_view text) { writeStream(STD_ERROR_HANDLE, text); }
void WriteStdout(std::string_view text) { writeStream(STD_OUTPUT_HANDLE, text); }

}  // namespace zm::platform

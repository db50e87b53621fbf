// Drives the Windows program from outside as the system would, for tests in
// Wine:
//   zm-winctl run PROGRAM [ARGS...]  starts PROGRAM with this tool's standard
//       handles and ends with its exit status; lines on standard input:
//       "close"  posts WM_CLOSE to its window (what taskkill without /F does),
//       "memory" prints "private-bytes N working-set N" (GetProcessMemoryInfo);
//       the end of standard input ends the program at once (a test's cleanup);
//   zm-winctl close PID  posts WM_CLOSE to the window of the Windows process PID.
// The window is the program's top-level window of class ZenvirMostin.
#include <windows.h>

#include <psapi.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/command_line.hpp"

namespace {

struct Search {
  DWORD pid;
  HWND found = nullptr;
};

BOOL CALLBACK byProcess(HWND w, LPARAM arg) {
  auto* s = reinterpret_cast<Search*>(arg);
  DWORD pid = 0;
  wchar_t cls[64] = {};
  ::GetWindowThreadProcessId(w, &pid);
  if (pid != s->pid || !::GetClassNameW(w, cls, 64) || std::wcscmp(cls, L"ZenvirMostin") != 0) return TRUE;
  s->found = w;
  return FALSE;
}

// Waits up to 15 s for the window: the program makes it late in its start.
bool postClose(DWORD pid) {
  for (int i = 0; i < 150; ++i) {
    Search s{pid};
    ::EnumWindows(byProcess, reinterpret_cast<LPARAM>(&s));
    if (s.found) return ::PostMessageW(s.found, WM_CLOSE, 0, 0) != FALSE;
    ::Sleep(100);
  }
  return false;
}

void printMemory(HANDLE process) {
  PROCESS_MEMORY_COUNTERS_EX pmc{};
  pmc.cb = sizeof pmc;
  if (::GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pmc), sizeof pmc))
    std::printf("private-bytes %llu working-set %llu\n", static_cast<unsigned long long>(pmc.PrivateUsage),
                static_cast<unsigned long long>(pmc.WorkingSetSize));
  else
    std::printf("private-bytes ?\n");
  std::fflush(stdout);
}

void serveCommands(HANDLE process, DWORD pid) {
  char line[64];
  while (std::fgets(line, sizeof line, stdin)) {
    if (std::strncmp(line, "close", 5) == 0 && !postClose(pid)) std::fprintf(stderr, "zm-winctl: no window\n");
    if (std::strncmp(line, "memory", 6) == 0) printMemory(process);
  }
  ::TerminateProcess(process, 137);
}

int run(int argc, wchar_t** argv) {
  std::vector<std::wstring> args(argv + 2, argv + argc);
  std::wstring cmd = zm::platform::windows_impl::CommandLine(args);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;  // the commands are this tool's
  si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(args[0].c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    std::fprintf(stderr, "zm-winctl: cannot start the program (%lu)\n", ::GetLastError());
    return 125;
  }
  std::thread(serveCommands, pi.hProcess, pi.dwProcessId).detach();
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD status = 1;
  ::GetExitCodeProcess(pi.hProcess, &status);
  std::fflush(stdout);
  ::ExitProcess(status);  // the command thread may still wait for input
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 3 && std::wcscmp(argv[1], L"run") == 0) return run(argc, argv);
  if (argc == 3 && std::wcscmp(argv[1], L"close") == 0) return postClose(std::wcstoul(argv[2], nullptr, 10)) ? 0 : 1;
  std::fprintf(stderr, "usage: zm-winctl run PROGRAM [ARGS...] | zm-winctl close PID\n");
  return 2;
}

#include "platform/system.hpp"

#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "platform/linux/os_error.hpp"

extern char** environ;

namespace zm::platform {

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string OSWord() { return "linux"; }

std::string ArchWord() {
  struct utsname u {};
  if (::uname(&u) != 0) return "unknown";
  std::string m = u.machine;
  if (m == "x86_64") return "amd64";
  if (m == "aarch64" || m == "arm64") return "arm64";
  if (m == "i386" || m == "i486" || m == "i586" || m == "i686") return "386";
  if (m.rfind("arm", 0) == 0) return "arm";
  return m;
}

int LocalOffsetSeconds(Time t) {
  std::time_t secs = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  struct tm tm {};
  if (!::localtime_r(&secs, &tm)) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  return set;
}

}  // namespace

void PrepareProcess() {
  sigset_t set = stopSignals();
  // Blocked in every thread started later, so only WaitForStopRequest sees them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

void WaitForStopRequest() {
  sigset_t set = stopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
}

void RequestStop() { ::kill(::getpid(), SIGUSR1); }

namespace {

std::optional<std::string> findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace

Result<void> OpenURL(const std::string& url) {
  auto opener = findOnPath("xdg-open");
  if (!opener) return Fail("не найдена программа xdg-open для открытия ссылок");
  std::vector<char*> argv{const_cast<char*>(opener->c_str()), const_cast<char*>(url.c_str()), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child must not inherit the blocked stop signals.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  // Sockets and files of this process stay here: the browser must not inherit
  // the settings server's listening socket.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, opener->c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(linux_impl::osError("exec", *opener, rc));
  // Reaped in the background: the caller does not wait for the browser.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return Ok();
}

namespace {

void writeAllFd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void WriteStderr(std::string_view text) { writeAllFd(2, text); }
void WriteStdout(std::string_view text) { writeAllFd(1, text); }

// glibc keeps freed blocks of up to the last large size on its heaps, and
// each thread's heap apart; trimming returns them all.
void ReleaseFreeMemory() { ::malloc_trim(0); }

}  // namespace zm::platform

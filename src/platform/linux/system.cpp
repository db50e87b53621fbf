#include "platform/system.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "platform/linux/os_error.hpp"
#include "platform/linux/spawn.hpp"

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

void openMissingStdio() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

}  // namespace

void PrepareProcess() {
  openMissingStdio();
  sigset_t set = stopSignals();
  // Blocked in every thread started later, so only WaitForStopRequest sees them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // One heap for all threads: a handful of threads gain nothing from a heap
  // each, and every extra heap keeps its own partly used pages (an idle
  // terminal of the station cost a quarter more with them).
  // MALLOC_ARENA_MAX, when set, is someone's explicit choice.
  const char* arenas = std::getenv("MALLOC_ARENA_MAX");
  if (!arenas || !*arenas) ::mallopt(M_ARENA_MAX, 1);
}

void WaitForStopRequest() {
  sigset_t set = stopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
}

void RequestStop() { ::kill(::getpid(), SIGUSR1); }

namespace {

// What xdg-open's exit status says, in its own documented meanings.
std::string openerFailure(int status) {
  switch (status) {
    case 1: return "xdg-open не принял адрес (код 1)";
    case 2: return "xdg-open не нашёл файл (код 2)";
    case 3: return "не найдена программа, которая открывает ссылки (xdg-open, код 3)";
    case 4: return "xdg-open не смог открыть адрес (код 4)";
    default:
      if (status > 128) return fmt::format("xdg-open завершён сигналом {}", status - 128);
      return fmt::format("xdg-open завершился с кодом {}", status);
  }
}

}  // namespace

Result<void> OpenURL(const std::string& url) {
  auto opener = linux_impl::FindOnPath("xdg-open", std::getenv("PATH"));
  if (!opener) return Fail("не найдена программа xdg-open для открытия ссылок");
  // xdg-open fails at once when it finds nothing to open with; when it has
  // started a browser it may wait for it for hours.
  auto status = linux_impl::RunUpTo({*opener, url}, kOpenerWait);
  if (!status) return Fail(status.error());
  if (*status && **status != 0) return Fail(openerFailure(**status));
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

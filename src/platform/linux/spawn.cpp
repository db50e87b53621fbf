/*
 * Looks programs up and starts them with posix_spawn, then polls for their end until a deadline.
 * RunUpTo and RunAndWait share these steps and differ when time runs out: the first leaves the
 * child running, the second kills it.
 */
#include "platform/linux/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "platform/linux/os_error.hpp"

extern char** environ;

namespace zm::platform::linux_impl {

// A null path means the usual system folders. An empty entry means the current folder: "/a::/b"
// tries /a, then ".", then /b.
std::optional<std::string> FindOnPath(const std::string& name, const char* path) {
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    std::string candidate = fmt::format("{}/{}", dir.empty() ? "." : dir, name);
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

namespace {

// args must not be empty, and args[0] has to be a path, as posix_spawn does not search PATH.
Result<pid_t> spawn(const std::vector<std::string>& args, bool quiet) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child must not inherit the blocked stop signals.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  // Sockets and files of this process stay here: a browser must not inherit
  // the settings server's listening socket.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (quiet) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // File actions run in the order added, so this comes after the opens and keeps only descriptors
  // 0 to 2.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, args[0].c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself and does not report through errno.
  if (rc != 0) return Fail(osError("exec", args[0], rc));
  return pid;
}

// The status of a child that ended by the deadline, as a shell gives it.
std::optional<int> waitUntil(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A child killed by signal 9 gives 128 + 9 = 137. It is reaped by now, so its pid must not be
  // waited for again.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

Result<std::optional<int>> RunUpTo(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  auto pid = spawn(argv, false);
  if (!pid) return Fail(pid.error());
  if (auto status = waitUntil(*pid, std::chrono::steady_clock::now() + limit)) return status;
  // Someone has to collect the child when it ends, or it would stay a zombie.
  std::thread([p = *pid] { ::waitpid(p, nullptr, 0); }).detach();
  return std::optional<int>();
}

Result<int> RunAndWait(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  auto pid = spawn(argv, true);
  if (!pid) return Fail(pid.error());
  if (auto status = waitUntil(*pid, std::chrono::steady_clock::now() + limit)) return *status;
  ::kill(*pid, SIGKILL);
  ::waitpid(*pid, nullptr, 0);
  return Fail(Errorf("{} не закончил работу за {} мс", argv[0], limit.count()));
}

}  // namespace zm::platform::linux_impl

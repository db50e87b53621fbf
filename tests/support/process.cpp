/*
 * Starts a child with posix_spawn and collects what it writes. The constructor ties the child's
 * output and error to pipes and starts a reader thread; that thread and the public calls all read
 * through drain, which fills two texts under one mutex. Wait reaps the child and stores its
 * status, by which the destructor knows whether there is still a child to kill. That status is
 * outside the mutex, so Wait, WaitForStderr and the destructor belong on one thread. The free
 * functions prepare an environment and read figures from /proc.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>


namespace zm::testing {

namespace {

bool has(const std::vector<int>& v, int fd) { return std::find(v.begin(), v.end(), fd) != v.end(); }

}  // namespace

Process::Process(const std::filesystem::path& program, std::vector<std::string> args,
                 std::map<std::string, std::string> env, const Stdio& stdio) {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // The smallest pipe the system gives: a few lines fill it.
  if (stdio.unreadStderr) ::fcntl(errPipe[1], F_SETPIPE_SZ, 4096);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  // The actions run in the order they were added: closing 1 or 2 before the dup2 calls would be
  // undone by them.
  for (int fd : stdio.closed) posix_spawn_file_actions_addclose(&fa, fd);
  // The child gets none of the test's sockets (simulators' listeners among them).
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A child inherits the signal mask; an empty one lets signals the test blocks still reach the
  // program.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  // argv will hold pointers into these strings, so the list must be complete before they are taken
  // and must live until posix_spawn returns.
  std::vector<std::string> argvStore{program.string()};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (auto& [k, v] : env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  // rc is looked at after the descriptors are settled, so a failed start leaves none open. The
  // parent's write ends must close in any case: while one is open, the read end reports no hangup.
  int rc = ::posix_spawn(&pid_, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  out_ = outPipe[0];
  err_ = errPipe[0];
  // unread_ is still -1, so the swap turns err_ into -1, which the reading code skips. The pipe's
  // read end stays open in unread_: closing it would make the child's writes fail instead of
  // block.
  if (stdio.unreadStderr || has(stdio.closed, 2)) std::swap(unread_, err_);
  ::fcntl(out_, F_SETFL, O_NONBLOCK);
  // drain reads until nothing is left; on a blocking pipe it would hang there with the mutex held.
  if (err_ >= 0) ::fcntl(err_, F_SETFL, O_NONBLOCK);
  if (rc != 0) {
    ::close(out_);
    if (err_ >= 0) ::close(err_);
    if (unread_ >= 0) ::close(unread_);
    throw std::runtime_error("spawn " + program.string());
  }
  reader_ = std::thread([this] { readPipes(); });
}

Process::~Process() {
  // Once status_ is set the child has been reaped and its number may belong to another process, so
  // nothing is signalled.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  stop_ = true;
  // Joined before the descriptors close, or the thread could read from a number already reused.
  // The 50 ms poll limit lets it notice stop_ soon.
  reader_.join();
  ::close(out_);
  if (err_ >= 0) ::close(err_);
  if (unread_ >= 0) ::close(unread_);
}

void Process::Signal(int sig) { ::kill(pid_, sig); }

void Process::drain() {
  // Held over the reads as well as the appends, so pieces read by two threads keep their order.
  std::lock_guard lk(mu_);
  char buf[4096];
  for (auto [fd, text] : {std::pair{out_, &outText_}, std::pair{err_, &errText_}}) {
    for (; fd >= 0;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      text->append(buf, static_cast<size_t>(n));
    }
  }
}

void Process::readPipes() {
  // poll ignores an entry whose descriptor is -1, so an err_ that is not read needs no special
  // case.
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  while (!stop_ && (fds[0].fd >= 0 || fds[1].fd >= 0)) {
    if (::poll(fds, 2, 50) > 0) drain();
    // A closed end has nothing more to give, but poll would keep saying so.
    for (auto& f : fds)
      if (f.revents & POLLHUP) f.fd = -1;
  }
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3; a child ended by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    drain();
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Picks up what the child wrote between the last round and its end.
  drain();
  return status_;
}

std::string Process::Stdout() {
  drain();
  std::lock_guard lk(mu_);
  return outText_;
}

std::string Process::Stderr() {
  drain();
  std::lock_guard lk(mu_);
  return errText_;
}

namespace {
// Counts without overlap: "aa" occurs twice in "aaaa". text must not be empty, or the search would
// not move on.
size_t Occurrences(const std::string& in, const std::string& text) {
  size_t n = 0;
  for (size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + text.size())) ++n;
  return n;
}
}  // namespace

bool Process::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout, size_t times) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool ended = false;
  while (Occurrences(Stderr(), text) < times) {
    // A child that has ended writes nothing more.
    if (ended || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Acted on a round later, after the text has been counted once more: the last lines may have
    // come just before the exit. A timeout of 0 makes Wait check once.
    ended = Wait(std::chrono::milliseconds(0)).has_value();
  }
  return true;
}

std::map<std::string, std::string> IsolatedEnv(const std::filesystem::path& home) {
  std::filesystem::create_directories(home / "config");
  std::filesystem::create_directories(home / "run");
  std::filesystem::create_directories(home / "data");
  // Never the machine's browser: a page the program opens goes nowhere
  // unless the test puts its own opener here.
  std::filesystem::create_directories(home / "bin");
  if (!std::filesystem::exists(home / "bin" / "xdg-open")) {
    std::ofstream(home / "bin" / "xdg-open") << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(home / "bin" / "xdg-open", std::filesystem::perms::owner_all);
  }
  return {
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_RUNTIME_DIR", (home / "run").string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"PATH", (home / "bin").string() + ":/usr/local/bin:/usr/bin:/bin"},
      {"TZ", "UTC"},
      // Never the machine's own spooler.
      {"CUPS_SERVER", (home / "no-cups.sock").string()},
  };
}

long StatusKB(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

double CpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // The second field is the command name in parentheses and may itself hold blanks or ")", so
  // counting starts after the last ")". Skipping two characters lands on field 3.
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) stime = std::stol(f);
  }
  // The fields count clock ticks: 150 + 50 ticks at 100 per second are 2.0 s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace zm::testing

// A child process for integration tests: arguments, environment, captured
// output, signals and a bounded wait.
#pragma once

#include <chrono>
#include <filesystem>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zm::testing {

// How the child's standard descriptors are set up; by default output and
// error are pipes the test reads.
struct Stdio {
  std::vector<int> closed;    // of 0, 1, 2: the child starts without them
  bool unreadStderr = false;  // standard error a one-page pipe nobody reads
};

class Process {
 public:
  // env replaces the environment entirely.
  Process(const std::filesystem::path& program, std::vector<std::string> args, std::map<std::string, std::string> env,
          const Stdio& stdio = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int Pid() const { return pid_; }
  void Signal(int sig);
  // The exit status (128 + signal when killed); nullopt on timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // What the child wrote so far (everything once Wait returned). Its output
  // is read as it comes: a full pipe would stop a child that logs a lot.
  std::string Stdout();
  std::string Stderr();
  // Polls Stderr until it holds text (that many times), the child has ended
  // or the time is up: the program's standard error is written by a thread
  // of its own.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout, size_t times = 1);

 private:
  void drain();
  void readPipes();
  int pid_ = -1;
  int out_ = -1, err_ = -1;
  int unread_ = -1;  // the read end of an unread standard error
  std::mutex mu_;
  std::string outText_, errText_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::optional<int> status_;
};

// The environment of a test run of the program: its own home and folders,
// and a spooler address where no scheduler answers.
std::map<std::string, std::string> IsolatedEnv(const std::filesystem::path& home);

// A field of /proc/<pid>/status in KiB (VmRSS, VmHWM); -1 when absent.
long StatusKB(int pid, const std::string& field);
// User plus system CPU time the process has used so far.
double CpuSeconds(int pid);

}  // namespace zm::testing

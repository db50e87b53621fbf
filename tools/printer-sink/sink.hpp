// A raw label printer on a TCP port (as on port 9100): every connection that
// sends bytes and closes is one job, kept in order. It can be told to refuse
// connections, to accept and never read, to cut each job short (reset the
// connection after its first bytes), or to talk back as many label printers
// do (a status byte once the job's first bytes arrived). It can also answer a
// model query (as "~!T" or "~HI") that opens a connection, instead of
// printing it. Mixed mode prints most jobs and spoils a share of them: every
// n-th job is reset after its first bytes, every m-th held unread for a while
// and then reset, so a sender sees both a refusal and a timeout.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zm::tools {

class PrinterSink {
 public:
  enum class Mode { Accept, Refuse, Stall, CloseEarly, Chatty, Mixed };

  struct Mix {
    int RefuseEvery = 10;  // 0: none
    int StallEvery = 50;   // 0: none; stalls fall halfway between refusals
    std::chrono::milliseconds StallFor{12000};
  };

  // Listens on host:port (0 picks a free port) on a thread of its own.
  explicit PrinterSink(int port = 0, std::string host = "127.0.0.1");
  ~PrinterSink();
  PrinterSink(const PrinterSink&) = delete;
  PrinterSink& operator=(const PrinterSink&) = delete;

  int Port() const;
  // In effect for every connection accepted after it returns; connections
  // held by Stall are dropped when the mode changes.
  void SetMode(Mode mode);
  // Mode::Mixed with these shares; the receive window shrinks so a held job
  // of a few kilobytes is never wholly acknowledged.
  void SetMixed(Mix mix);
  // Jobs spoiled on purpose in mixed mode.
  size_t Refused() const;
  size_t Stalled() const;

  // A connection whose first bytes are exactly query gets reply back; the
  // query is not a job.
  void SetAnswer(std::string query, std::string reply);

  std::vector<std::string> Jobs() const;
  // True once at least n jobs arrived.
  bool WaitForJobs(size_t n, std::chrono::milliseconds timeout) const;
  size_t Connections() const;
  // Called on the sink's thread for each job as it arrives.
  void OnJob(std::function<void(const std::string&)> fn);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zm::tools

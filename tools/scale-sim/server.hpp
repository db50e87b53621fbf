// Serves one simulated scale over TCP and over pseudo-terminals, on a
// thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "scale-sim/sim.hpp"

namespace zm::scalesim {

class Server {
 public:
  explicit Server(std::shared_ptr<Scale> scale);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on host at port (0: any free port); returns the port.
  int ListenTCP(const std::string& host = "127.0.0.1", int port = 0);
  // A pseudo-terminal whose other end is the scale; returns the port's path.
  // With baud set, the scale answers only while the line runs at that speed.
  std::string OpenPTY(int baud = 0);
  // Closes every open connection (the listener stays); returns once done
  // when the server runs.
  void DropConnections();
  int Connections() const { return connections_; }
  // Continuous output on TCP connections opened from now on: a weight frame
  // every gap (0: back to back, as fast as the peer takes them), requests
  // unanswered. Only for protocols with such a frame (Scale::Continuous).
  void Stream(std::chrono::milliseconds gap);

  void Start();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<int> connections_{0};
};

}  // namespace zm::scalesim

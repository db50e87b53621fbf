// A simulated scale served on loopback or a pseudo-terminal, and a loop to
// run the program's side on.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "server.hpp"
#include "sim.hpp"
#include "support/coro.hpp"

namespace zm::scales::testing {

struct SimScale {
  explicit SimScale(const std::string& protocol, int64_t weight = 1234)
      : scale(scalesim::Scale::Make(protocol)), server(scale) {
    scale->Update([&](scalesim::State& s) { s.weight = weight; });
    port = server.ListenTCP();
    server.Start();
  }
  void Fault(scalesim::Fault f) {
    scale->Update([&](scalesim::State& s) { s.fault = f; });
  }

  std::shared_ptr<scalesim::Scale> scale;
  scalesim::Server server;
  int port = 0;
};

template <class T>
T RunCo(boost::asio::awaitable<T> task) {
  boost::asio::io_context ioc;
  return zm::testing::RunCoro(ioc, std::move(task));
}

// Polls until pred holds or the time is up.
inline bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace zm::scales::testing

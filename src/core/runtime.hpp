// The io_context that carries all network I/O, run by a small pool of threads.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace boost::asio {
class io_context;
}

namespace zm {

class Runtime {
 public:
  explicit Runtime(int threads = 2);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& Context();
  boost::asio::any_io_executor Executor();
  // A fresh strand: the executor for a task whose objects only it touches.
  boost::asio::any_io_executor Strand();

  void Start();
  // Stops the loop and joins the threads.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zm

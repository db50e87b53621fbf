/*
 * Runs one io_context on a fixed pool of at least one thread. Start takes a work guard and then
 * launches the threads; Stop, which the destructor also calls, drops the guard, stops the context
 * and joins them.
 */
#include "core/runtime.hpp"

#include <optional>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace asio = boost::asio;

namespace zm {

struct Runtime::Impl {
  int threads;
  asio::io_context ioc;
  // Keeps run() from returning while the context has nothing to do; without it idle threads would
  // end.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> pool;
  explicit Impl(int n) : threads(n), ioc(n) {}
};

Runtime::Runtime(int threads) : impl_(std::make_unique<Impl>(threads < 1 ? 1 : threads)) {}

Runtime::~Runtime() { Stop(); }

asio::io_context& Runtime::Context() { return impl_->ioc; }
asio::any_io_executor Runtime::Executor() { return impl_->ioc.get_executor(); }
asio::any_io_executor Runtime::Strand() { return asio::make_strand(impl_->ioc); }

void Runtime::Start() {
  if (!impl_->pool.empty()) return;
  impl_->work.emplace(impl_->ioc.get_executor());
  for (int i = 0; i < impl_->threads; ++i) impl_->pool.emplace_back([this] { impl_->ioc.run(); });
}

// Must not be called from a pool thread, which would then try to join itself.
void Runtime::Stop() {
  impl_->work.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->pool)
    if (t.joinable()) t.join();
  impl_->pool.clear();
}

}  // namespace zm

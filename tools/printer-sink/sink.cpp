/*
 * Listens on a TCP port and records what arrives as print jobs, behaving well or badly as the
 * current mode says. One thread runs the io_context. The accept loop there spawns a coroutine per
 * connection or parks, resets or drops the socket, and completed jobs end up in file(), which
 * stores them, wakes waiters and calls the callback. Public setters post their change to that
 * thread and wait for it, so mode, answers and mix need no lock. Results read from other threads
 * go through mu.
 */
#include "printer-sink/sink.hpp"

#include <fcntl.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace zm::tools {
namespace {

// Programs the tests start (a CUPS scheduler among them) must not inherit the
// printer's sockets and answer for it.
template <class Socket>
void keepFromChildren(Socket& s) {
  ::fcntl(s.native_handle(), F_SETFD, FD_CLOEXEC);
}

}  // namespace

// Coroutines hold a plain pointer: they are destroyed with the io_context,
// which the sink outlives.
struct PrinterSink::Impl {
  asio::io_context ioc;
  // Keeps run() going when no coroutine is pending, as after Refuse has closed the acceptor;
  // otherwise the thread would end and a later posted SetMode would wait forever.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  tcp::acceptor acceptor{ioc};
  tcp::endpoint endpoint;
  // Copied once, before the thread starts, so Port() can read it without a lock while listen()
  // rewrites endpoint on the sink's thread.
  int port = 0;
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  Mode mode = Mode::Accept;  // touched on the sink's thread only
  std::vector<std::string> jobs;
  size_t connections = 0;
  std::function<void(const std::string&)> onJob;
  // Owning the sockets here keeps stalled connections open with nobody reading them.
  std::vector<std::shared_ptr<tcp::socket>> held;
  std::map<std::string, std::string> answers;  // touched on the sink's thread only
  Mix mix;                                      // touched on the sink's thread only
  size_t mixedJobs = 0;                         // touched on the sink's thread only
  size_t refused = 0, stalled = 0;              // under mu

  void listen() {
    acceptor.open(endpoint.protocol());
    keepFromChildren(acceptor);
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    // With port 0 this stores the port the system picked, so listening again after Refuse comes
    // back on the same one.
    endpoint = acceptor.local_endpoint();
    asio::co_spawn(ioc, accept(this), asio::detached);
  }

  static asio::awaitable<void> accept(Impl* self) {
    while (self->acceptor.is_open()) {
      auto [ec, sock] = co_await self->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      // Closing the acceptor completes the wait with an error; the loop condition then ends the
      // coroutine.
      if (ec) continue;
      {
        std::lock_guard lk(self->mu);
        ++self->connections;
      }
      keepFromChildren(sock);
      auto s = std::make_shared<tcp::socket>(std::move(sock));
      switch (self->mode) {
        case Mode::Accept:
          asio::co_spawn(self->ioc, receive(self, s, false), asio::detached);
          break;
        case Mode::Chatty:
          asio::co_spawn(self->ioc, receive(self, s, true), asio::detached);
          break;
        case Mode::Mixed:
          asio::co_spawn(self->ioc, mixed(self, s), asio::detached);
          break;
        case Mode::Stall:
          self->held.push_back(s);
          break;
        case Mode::CloseEarly:
          asio::co_spawn(self->ioc, cutShort(s), asio::detached);
          break;
        case Mode::Refuse:
          break;
      }
    }
  }

  // Takes the first bytes of a job, then resets the connection.
  static asio::awaitable<void> cutShort(std::shared_ptr<tcp::socket> s) {
    char first[4096];
    co_await s->async_read_some(asio::buffer(first), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    // Linger on with zero seconds makes close() send a reset instead of an orderly end, so the
    // sender sees a failure.
    s->set_option(asio::socket_base::linger(true, 0), ignored);
    s->close(ignored);
  }

  // Decides a job's fate at its first bytes, so connections that only look
  // whether the printer is there do not count as jobs.
  static asio::awaitable<void> mixed(Impl* self, std::shared_ptr<tcp::socket> s) {
    std::string job(4096, '\0');
    auto [ec, n] = co_await s->async_read_some(asio::buffer(job), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) co_return;
    job.resize(n);
    size_t turn = ++self->mixedJobs;
    const Mix& m = self->mix;
    // With RefuseEvery 10, turns 10, 20, 30 are reset. This test comes first, so a turn that
    // matches both rules counts as refused and not as stalled.
    if (m.RefuseEvery > 0 && turn % m.RefuseEvery == 0) {
      count(self, self->refused);
      reset(*s);
      co_return;
    }
    // The remainder is half the period: with StallEvery 50, turns 25, 75 and 125 stall, clear of
    // the refusals at multiples of 10.
    if (m.StallEvery > 0 && turn % m.StallEvery == static_cast<size_t>(m.StallEvery / 2)) {
      count(self, self->stalled);
      asio::steady_timer hold(self->ioc, m.StallFor);
      // Nothing reads the socket during the wait, so a larger job backs up at the sender. Other
      // connections carry on, as only this coroutine is suspended.
      co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
      reset(*s);
      co_return;
    }
    auto buf = asio::dynamic_buffer(job);
    auto [rec, rn] = co_await asio::async_read(*s, buf, asio::as_tuple(asio::use_awaitable));
    (void)rn;
    if (rec == asio::error::eof) co_await file(self, std::move(job));
  }

  static void count(Impl* self, size_t& counter) {
    std::lock_guard lk(self->mu);
    ++counter;
  }

  static void reset(tcp::socket& s) {
    boost::system::error_code ignored;
    s.set_option(asio::socket_base::linger(true, 0), ignored);
    s.close(ignored);
  }

  // A job is everything up to the client's end of the connection; a reset
  // loses it, as it would on a real printer.
  static asio::awaitable<void> receive(Impl* self, std::shared_ptr<tcp::socket> s, bool chatty) {
    std::string job(4096, '\0');
    auto [ec, n] = co_await s->async_read_some(asio::buffer(job), asio::as_tuple(asio::use_awaitable));
    // On an error n is 0, so a client that connects and closes at once leaves an empty job, which
    // file() ignores.
    job.resize(n);
    if (ec) {
      if (ec == asio::error::eof) co_await file(self, std::move(job));
      co_return;
    }
    // The comparison covers the whole first read, at most 4096 bytes. A query that arrives in two
    // pieces, or with job data right behind it, does not match and is taken as a job.
    if (auto it = self->answers.find(job); it != self->answers.end()) {
      job.clear();
      co_await asio::async_write(*s, asio::buffer(it->second), asio::as_tuple(asio::use_awaitable));
    } else if (chatty) {
      const char status = 0x06;
      co_await asio::async_write(*s, asio::buffer(&status, 1), asio::as_tuple(asio::use_awaitable));
    }
    // The dynamic buffer appends behind the bytes already in job, so the first read is kept. After
    // an answered query job is empty, and whatever follows on the connection becomes the job.
    auto buf = asio::dynamic_buffer(job);
    auto [rec, rn] = co_await asio::async_read(*s, buf, asio::as_tuple(asio::use_awaitable));
    (void)rn;
    if (rec == asio::error::eof) co_await file(self, std::move(job));
  }

  static asio::awaitable<void> file(Impl* self, std::string job) {
    if (job.empty()) co_return;
    std::function<void(const std::string&)> fn;
    {
      std::lock_guard lk(self->mu);
      self->jobs.push_back(job);
      // Copied under the lock but called after it is released, so the callback may use Jobs() or
      // OnJob() without deadlock. It must not call SetMode, SetMixed or SetAnswer, which wait for
      // work on the thread the callback occupies.
      fn = self->onJob;
    }
    self->arrived.notify_all();
    if (fn) fn(job);
  }

  void setMode(Mode m) {
    boost::system::error_code ignored;
    for (auto& s : held) s->close(ignored);
    held.clear();
    // With the listening socket closed, the system itself turns new connections away.
    if (m == Mode::Refuse && acceptor.is_open()) acceptor.close(ignored);
    if (m != Mode::Refuse && !acceptor.is_open()) listen();
    // Applies to connections accepted from now on.
    if (m == Mode::Mixed) acceptor.set_option(asio::socket_base::receive_buffer_size(2048), ignored);
    mode = m;
  }
};

PrinterSink::PrinterSink(int port, std::string host) : impl_(std::make_unique<Impl>()) {
  impl_->endpoint = tcp::endpoint(asio::ip::make_address(host), static_cast<unsigned short>(port));
  // Binding happens on the caller's thread, so a port in use throws from the constructor. The
  // spawned accept loop waits until run() starts below.
  impl_->listen();
  impl_->port = impl_->endpoint.port();
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

PrinterSink::~PrinterSink() {
  // Sockets are closed on the thread that uses them. Stopping the context then lets run() return,
  // and the join makes sure no handler is running when Impl is destroyed.
  asio::post(impl_->ioc, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    for (auto& s : impl->held) s->close(ignored);
    impl->held.clear();
    impl->ioc.stop();
  });
  impl_->thread.join();
}

int PrinterSink::Port() const { return impl_->port; }

void PrinterSink::SetMode(Mode mode) {
  std::promise<void> done;
  // Capturing done by reference is sound because this function does not return before the handler
  // has set it.
  asio::post(impl_->ioc, [impl = impl_.get(), mode, &done] {
    impl->setMode(mode);
    done.set_value();
  });
  done.get_future().wait();
}

void PrinterSink::SetMixed(Mix mix) {
  std::promise<void> done;
  asio::post(impl_->ioc, [impl = impl_.get(), mix, &done] {
    // The shares and the mode change in one handler, so no connection is accepted between the two.
    impl->mix = mix;
    impl->setMode(Mode::Mixed);
    done.set_value();
  });
  done.get_future().wait();
}

size_t PrinterSink::Refused() const {
  std::lock_guard lk(impl_->mu);
  return impl_->refused;
}

size_t PrinterSink::Stalled() const {
  std::lock_guard lk(impl_->mu);
  return impl_->stalled;
}

void PrinterSink::SetAnswer(std::string query, std::string reply) {
  std::promise<void> done;
  asio::post(impl_->ioc, [impl = impl_.get(), &query, &reply, &done] {
    impl->answers[query] = reply;
    done.set_value();
  });
  done.get_future().wait();
}

std::vector<std::string> PrinterSink::Jobs() const {
  std::lock_guard lk(impl_->mu);
  return impl_->jobs;
}

bool PrinterSink::WaitForJobs(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  // The count is checked before sleeping, so jobs that came earlier satisfy the wait. On timeout
  // the result is the last check, false if fewer than n are there.
  return impl_->arrived.wait_for(lk, timeout, [&] { return impl_->jobs.size() >= n; });
}

size_t PrinterSink::Connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->connections;
}

void PrinterSink::OnJob(std::function<void(const std::string&)> fn) {
  std::lock_guard lk(impl_->mu);
  impl_->onJob = std::move(fn);
}

}  // namespace zm::tools

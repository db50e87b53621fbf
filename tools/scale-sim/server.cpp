// POSIX is fine here: the simulator is a tool, not the product.
#include "scale-sim/server.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace zm::scalesim {
namespace {

// Translates a plain number to the termios constant that servePTY compares with. An unlisted speed
// becomes B0, which matches only a line set to B0.
speed_t speedOf(int baud) {
  switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B0;
  }
}

// Suspends just the calling coroutine; the timer runs on its executor, so other connections are
// served meanwhile.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Writes a reply; split answers go out piece by piece.
template <class Stream>
asio::awaitable<bool> send(Stream& s, const Reply& r) {
  // The pause comes between pieces and not before the first: three chunks mean two pauses of 5 ms.
  // A reply without chunks, as under the silence fault, writes nothing and still returns true, so
  // the connection stays open.
  for (size_t i = 0; i < r.chunks.size(); ++i) {
    if (i) co_await pause(5ms);
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(r.chunks[i]), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
  }
  co_return true;
}

}  // namespace

// State shared by the connection coroutines, which run on the single thread started by Start().
// The mutex covers what callers on other threads also touch: the socket list and streamGap.
struct Server::Impl {
  std::shared_ptr<Scale> scale;
  std::atomic<int>* connections;
  asio::io_context ioc;
  std::thread thread;
  std::mutex mu;
  // Weak, because each serving coroutine owns its socket; a finished connection is freed even
  // while it is still listed here.
  std::list<std::weak_ptr<tcp::socket>> sockets;
  std::optional<std::chrono::milliseconds> streamGap;  // set: continuous output; under mu

  // Back to back, frames go out in batches so the peer's buffers fill fast.
  static Bytes batch(const Bytes& frame, std::chrono::milliseconds gap) {
    Bytes b;
    // A gap of 0 gives 256 copies, so a 14-byte pos2 frame becomes a write of 3584 bytes. With a
    // gap, one frame is sent at a time.
    for (int i = 0; i < (gap.count() ? 1 : 256); ++i) b.insert(b.end(), frame.begin(), frame.end());
    return b;
  }

  static asio::awaitable<void> streamTCP(Impl* self, std::shared_ptr<tcp::socket> sock, std::chrono::milliseconds gap) {
    for (;;) {
      // Asked anew for each write, so a changed weight shows in the next one. An empty frame means
      // there is nothing to stream, and the connection is closed.
      Bytes frame = self->scale->Continuous();
      if (frame.empty()) break;
      Bytes out = batch(frame, gap);
      auto [ec, n] = co_await asio::async_write(*sock, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      // Counted from the end of the write, so a slow peer stretches the interval.
      if (gap.count()) co_await pause(gap);
    }
    boost::system::error_code ignored;
    sock->close(ignored);
  }

  static asio::awaitable<void> serveTCP(Impl* self, std::shared_ptr<tcp::socket> sock) {
    std::optional<std::chrono::milliseconds> gap;
    {
      std::lock_guard lk(self->mu);
      // Read once per connection, which is why a later Stream() call leaves open connections as
      // they were. The lock is released before the first co_await, so it is not held while
      // suspended.
      gap = self->streamGap;
    }
    if (gap) {
      co_await streamTCP(self, sock, *gap);
      co_return;
    }
    Bytes received;
    uint8_t buf[512];
    for (;;) {
      auto [ec, n] = co_await sock->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      // A request may arrive in several reads. Bytes pile up here, and Answer removes those it has
      // used and leaves an unfinished request for the next round.
      received.insert(received.end(), buf, buf + n);
      Reply r = self->scale->Answer(received);
      if (r.drop || !co_await send(*sock, r)) break;
    }
    boost::system::error_code ignored;
    sock->close(ignored);
  }

  static asio::awaitable<void> accept(Impl* self, std::shared_ptr<tcp::acceptor> acceptor) {
    for (;;) {
      auto [ec, sock] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++*self->connections;
      auto s = std::make_shared<tcp::socket>(std::move(sock));
      {
        std::lock_guard lk(self->mu);
        self->sockets.push_back(s);
      }
      asio::co_spawn(self->ioc, serveTCP(self, s), asio::detached);
    }
  }

  // The master side of a pseudo-terminal. While nobody holds the other
  // end, reads fail and are retried.
  static asio::awaitable<void> servePTY(Impl* self, std::shared_ptr<asio::posix::stream_descriptor> master, int baud) {
    Bytes received;
    uint8_t buf[512];
    for (;;) {
      auto [ec, n] = co_await master->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      if (ec) {
        // Forget half a request from the client that left, so it does not run into the first bytes
        // of the next one.
        received.clear();
        co_await pause(5ms);
        continue;
      }
      received.insert(received.end(), buf, buf + n);
      termios t{};
      // Checked for each read, because the client can change the speed at any time. With baud 0
      // the check is skipped and every speed is answered.
      if (baud && (::tcgetattr(master->native_handle(), &t) != 0 || cfgetospeed(&t) != speedOf(baud))) {
        received.clear();  // at another speed the scale hears only noise
        continue;
      }
      Reply r = self->scale->Answer(received);
      // A terminal has no connection to cut, so the drop fault here just leaves the request
      // unanswered.
      if (!r.drop) co_await send(*master, r);
    }
  }
};

Server::Server(std::shared_ptr<Scale> scale) : impl_(std::make_unique<Impl>()) {
  impl_->scale = std::move(scale);
  impl_->connections = &connections_;
}

Server::~Server() { Stop(); }

// Binds at once on the caller's thread and throws if that fails. Clients can connect before
// Start(); they wait in the system's queue until the accept coroutine runs.
int Server::ListenTCP(const std::string& host, int port) {
  auto acceptor = std::make_shared<tcp::acceptor>(impl_->ioc);
  tcp::endpoint ep(asio::ip::make_address(host), static_cast<unsigned short>(port));
  acceptor->open(ep.protocol());
  acceptor->set_option(tcp::acceptor::reuse_address(true));
  acceptor->bind(ep);
  acceptor->listen();
  // Read back from the socket, since port 0 lets the system choose.
  int bound = acceptor->local_endpoint().port();
  asio::co_spawn(impl_->ioc, Impl::accept(impl_.get(), acceptor), asio::detached);
  return bound;
}

std::string Server::OpenPTY(int baud) {
  int fd = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (fd < 0 || ::grantpt(fd) != 0 || ::unlockpt(fd) != 0) throw std::runtime_error("posix_openpt failed");
  char name[128];
  if (::ptsname_r(fd, name, sizeof name) != 0) throw std::runtime_error("ptsname failed");
  auto master = std::make_shared<asio::posix::stream_descriptor>(impl_->ioc, fd);
  asio::co_spawn(impl_->ioc, Impl::servePTY(impl_.get(), master, baud), asio::detached);
  return name;
}

void Server::DropConnections() {
  std::promise<void> done;
  // Runs on the serving thread, as the sockets are in use there. Closing one ends its pending read
  // or write with an error, and the coroutine then finishes; connections already gone fail the
  // lock() and are passed over.
  asio::post(impl_->ioc, [this, &done] {
    std::lock_guard lk(impl_->mu);
    for (auto& w : impl_->sockets)
      if (auto s = w.lock()) {
        boost::system::error_code ec;
        s->shutdown(tcp::socket::shutdown_both, ec);
        s->close(ec);
      }
    impl_->sockets.clear();
    done.set_value();
  });
  // Returns once they are closed, so a caller can count on it.
  if (impl_->thread.joinable()) done.get_future().wait();
}

void Server::Stream(std::chrono::milliseconds gap) {
  std::lock_guard lk(impl_->mu);
  impl_->streamGap = gap;
}

void Server::Start() {
  // A second call while the thread exists does nothing.
  if (impl_->thread.joinable()) return;
  impl_->thread = std::thread([this] {
    // Without the guard run() would return as soon as no coroutine was left to wait for.
    auto work = asio::make_work_guard(impl_->ioc);
    impl_->ioc.run();
  });
}

void Server::Stop() {
  // Ends run() without waiting for open connections. A repeated call is harmless, so the
  // destructor can follow an explicit Stop(). The context is not restarted, so stopping is final.
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace zm::scalesim

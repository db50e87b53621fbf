// The simulator's network side: HTTP/1.1 (and TLS) connections, and the
// WebSocket channel sessions.
#include <atomic>
#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>

#include "cabinet-sim/impl.hpp"
#include "core/runtime.hpp"
#include "core/signal_queue.hpp"

namespace zm::cabinetsim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using TCPStream = beast::tcp_stream;
using TLSStream = beast::ssl_stream<TCPStream>;
using HTTPRequest = http::request<http::string_body>;

// Any escaped exception ends only its own connection.
void ignoreEnd(std::exception_ptr) {}

// Path is the target up to "?", and repeated query keys or headers overwrite earlier ones:
// "/a?x=1&x=2" gives Path "/a" and x = "2". Header names are stored in lower case, so lookups must
// use lower case too.
Request toRequest(const HTTPRequest& r) {
  Request out;
  out.Method = std::string(r.method_string());
  std::string_view target = r.target();
  out.Path = std::string(target.substr(0, target.find('?')));
  // A target that does not parse leaves Query empty, while Path is already set and the request
  // still goes on.
  if (auto u = boost::urls::parse_origin_form(target))
    for (const auto& p : u->params()) out.Query[p.key] = p.value;
  for (const auto& f : r) {
    std::string name(f.name_string());
    // The cast to unsigned char matters: std::tolower is undefined for the negative values a plain
    // char may hold.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.Header[name] = std::string(f.value());
  }
  out.Body = r.body();
  return out;
}

// One channel over a plain or TLS stream. Send only queues the text and signals, and writer() is
// the one place that writes to the socket, since Beast allows a single write in progress at a
// time. The coroutine frames running the session keep it alive; the destructor of Server sees it
// through a weak pointer.
template <class S>
class WSSession final : public ChannelSession, public std::enable_shared_from_this<WSSession<S>> {
 public:
  explicit WSSession(S stream) : ws_(std::move(stream)) {}

  void Send(std::string text) override {
    {
      std::lock_guard lk(mu_);
      out_.push_back(std::move(text));
    }
    more_.Signal();
  }

  // Wakes the session's own waits at once, so nothing it holds is left
  // parked outside the io_context when the simulator stops.
  void Drop() override {
    // Set before the signals, so that the writer finds it true when it wakes and returns instead
    // of waiting again.
    closed_ = true;
    more_.Signal();
    dropped_.Signal();
    // The socket may be touched only on its connection's strand, while Drop is called from another
    // thread. The captured pointer keeps the session alive until the close has run.
    asio::dispatch(ws_.get_executor(), [self = this->shared_from_this()] {
      error_code ec;
      beast::get_lowest_layer(self->ws_).socket().close(ec);
    });
  }

  // Accepts the upgrade, greets, then writes what is sent until the peer goes.
  static asio::awaitable<void> Run(std::shared_ptr<WSSession> self, std::shared_ptr<Server::Impl> sim, HTTPRequest req,
                                   std::string deviceID) {
    // Thirty seconds for the handshake, no idle limit and no keep-alive pings: a quiet channel
    // stays open for as long as the peer keeps it.
    self->ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
    auto [ec] = co_await self->ws_.async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    bool answerPings;
    {
      std::lock_guard lk(sim->mu);
      // Copied under the lock once, so changing the flag later does not affect a channel that is
      // already running.
      answerPings = sim->answerPings;
    }
    sim->Register(deviceID, self);
    // The greeting takes the same queue as later messages and goes out once the writer starts
    // below.
    self->Send(sim->HelloMessage());
    auto writing = self->writer();
    auto reading = answerPings ? self->reader() : self->silent();
    // Whichever half returns first ends the session, and the other is cancelled. A failed write or
    // a peer's close seen by reader() therefore leads on to Unregister.
    co_await (std::move(writing) || std::move(reading));
    sim->Unregister(deviceID);
  }

 private:
  asio::awaitable<void> writer() {
    for (;;) {
      co_await more_.Wait();
      if (closed_) co_return;
      // Drains the whole queue on each wake, so several messages queued before the writer runs go
      // out in order. The lock is released before the write is awaited, and text lives in this
      // frame until the write completes, as the buffer only points at it.
      for (;;) {
        std::string text;
        {
          std::lock_guard lk(mu_);
          if (out_.empty()) break;
          text = std::move(out_.front());
          out_.pop_front();
        }
        ws_.text(true);
        auto [ec, n] = co_await ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
      }
    }
  }

  // Reading answers pings; messages from the program are not expected.
  asio::awaitable<void> reader() {
    beast::flat_buffer buf;
    for (;;) {
      auto [ec, n] = co_await ws_.async_read(buf, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Drops the message just read; otherwise the buffer would grow with each one.
      buf.consume(buf.size());
    }
  }

  // A server that stopped answering: nothing is read until the channel is dropped.
  asio::awaitable<void> silent() { co_await dropped_.Wait(); }

  websocket::stream<S> ws_;
  // Guards out_, which Send fills and writer() empties.
  std::mutex mu_;
  std::deque<std::string> out_;
  SignalQueue more_;
  SignalQueue dropped_;
  // Atomic because Drop sets it without the lock while the writer may be reading it on the strand.
  std::atomic<bool> closed_{false};
};

// Sends a JSON reply and reports through keep whether the connection can serve another request:
// false after a failed write or when the client asked to close.
template <class S>
asio::awaitable<void> sendReply(S& stream, const HTTPRequest& req, const Reply& reply, bool& keep) {
  http::response<http::string_body> res{static_cast<http::status>(reply.Status), req.version()};
  res.set(http::field::content_type, "application/json; charset=utf-8");
  res.set(http::field::server, "cabinet-sim");
  if (!reply.Location.empty()) res.set(http::field::location, reply.Location);
  res.body() = reply.Body;
  res.keep_alive(req.keep_alive());
  // Sets Content-Length from the body, so it has to come after the body is assigned.
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  keep = !ec && res.keep_alive();
}

// Answers a fault; false when the connection is to end.
template <class S>
asio::awaitable<bool> sendFault(Server::Impl& sim, S& stream, beast::flat_buffer& buf, const HTTPRequest& req,
                                const Fault& f) {
  // The kinds of fault are tried in order: Drop, Raw, Hang, then an ordinary reply. A fault with
  // both Drop and Status 500 sends nothing.
  if (f.Drop) {
    // As a server that took the request in and died before answering.
    (void)sim.Authenticate(toRequest(req));
    co_return false;
  }
  // The bytes go out exactly as given, without a status line or headers added, so they may be
  // broken HTTP. The connection ends after them.
  if (!f.Raw.empty()) {
    co_await asio::async_write(stream, asio::buffer(f.Raw), asio::as_tuple(asio::use_awaitable));
    co_return false;
  }
  if (f.Hang) {
    // Waits for the program to give up and close.
    HTTPRequest next;
    // The caller has lifted the stream's deadline, so this wait has no time limit. A further
    // request also ends it, and is left unanswered.
    co_await http::async_read(stream, buf, next, asio::as_tuple(asio::use_awaitable));
    co_return false;
  }
  bool keep = false;
  Reply reply{f.Status, f.Body, f.Location};
  co_await sendReply(stream, req, reply, keep);
  co_return keep;
}

// Takes the stream by value because the session becomes its owner. A wrong path or failed
// authentication is answered as plain HTTP before any WebSocket handshake, and the connection then
// ends whatever keep says.
template <class S>
asio::awaitable<void> upgrade(std::shared_ptr<Server::Impl> sim, S stream, HTTPRequest req) {
  Request r = toRequest(req);
  auto who = r.Path == "/api/v3/connector/channel" ? sim->Authenticate(r) : std::variant<std::string, Reply>(
                                                                                    Refuse(404, "not_found", "Нет такого канала"));
  if (auto* refusal = std::get_if<Reply>(&who)) {
    bool keep;
    co_await sendReply(stream, req, *refusal, keep);
    co_return;
  }
  auto session = std::make_shared<WSSession<S>>(std::move(stream));
  co_await WSSession<S>::Run(session, sim, std::move(req), std::get<std::string>(who));
}

template <class S>
asio::awaitable<void> serveHTTP(std::shared_ptr<Server::Impl> sim, S stream) {
  // Kept across requests: a read may take in the start of the next request, and those bytes must
  // not be lost.
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // 4 << 20 is 4,194,304 bytes, or 4 MiB. A larger body fails the read, and the connection ends
    // without a reply.
    parser.body_limit(4u << 20);
    // Covers the idle wait between requests as well as reading one, so a kept connection closes
    // after 120 quiet seconds.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(120));
    auto [ec, n] = co_await http::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Without this the read deadline would still be running during a delayed or hanging answer and
    // in the WebSocket session, which has its own timeouts.
    beast::get_lowest_layer(stream).expires_never();
    HTTPRequest req = parser.release();
    bool keep = false;
    std::string_view target = req.target();
    // Looked up before the upgrade check, so a fault can hit a channel request too. The query is
    // cut off: "/a?x=1" looks for "/a".
    auto fault = sim->TakeFault(target.substr(0, target.find('?')));
    if (fault && fault->Delay > Duration{}) {
      asio::steady_timer late(co_await asio::this_coro::executor, fault->Delay);
      co_await late.async_wait(asio::as_tuple(asio::use_awaitable));
      // A delayed fault is only late: after the wait it is cleared, and the request is handled
      // normally with the fault's other fields unused.
      fault.reset();
    }
    if (fault) {
      keep = co_await sendFault(*sim, stream, buf, req, *fault);
    } else if (websocket::is_upgrade(req)) {
      co_await upgrade(sim, std::move(stream), std::move(req));
      // The stream has been moved away, so the loop must not touch it again.
      co_return;
    } else {
      Reply reply = sim->Handle(toRequest(req));
      co_await sendReply(stream, req, reply, keep);
    }
    if (!keep) co_return;
  }
}

asio::awaitable<void> connection(std::shared_ptr<Server::Impl> sim, tcp::socket sock) {
  TCPStream plain(std::move(sock));
  if (!sim->tls) {
    co_await serveHTTP(sim, std::move(plain));
    co_return;
  }
  TLSStream secure(std::move(plain), *sim->tls);
  // Limits the handshake alone; serveHTTP sets its own deadline before each read.
  beast::get_lowest_layer(secure).expires_after(std::chrono::seconds(20));
  auto [ec] = co_await secure.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  co_await serveHTTP(sim, std::move(secure));
}

// Gives each connection its own strand, so its handlers never run at once, and a reference to the
// shared state, which thus outlives the Server's own reference. Closing the acceptor ends the
// loop; other accept errors concern one client and are passed over.
asio::awaitable<void> acceptLoop(std::shared_ptr<Server::Impl> sim) {
  for (;;) {
    auto strand = asio::make_strand(sim->ioc);
    auto [ec, sock] = co_await sim->acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !sim->acceptor.is_open()) co_return;
    if (ec) continue;
    sock.set_option(tcp::no_delay(true));
    asio::co_spawn(strand, connection(sim, std::move(sock)), ignoreEnd);
  }
}

// The key is loaded only if the chain was accepted, so the message reports the first failure.
Result<std::shared_ptr<ssl::context>> serverTLS(const Options& o) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  error_code ec;
  ctx->use_certificate_chain(asio::buffer(o.CertPEM), ec);
  if (!ec) ctx->use_private_key(asio::buffer(o.KeyPEM), ssl::context::pem, ec);
  if (ec) return Fail(Errorf("сертификат симулятора: {}", ec.message()));
  return ctx;
}

}  // namespace

Server::Impl::Impl(Options o, asio::io_context& c) : opts(std::move(o)), ioc(c), acceptor(c) {}

Server::Server(std::unique_ptr<Runtime> rt, std::shared_ptr<Impl> impl) : rt_(std::move(rt)), impl_(std::move(impl)) {}

Server::~Server() {
  std::vector<std::shared_ptr<ChannelSession>> open;
  {
    // Strong references are collected under the lock and Drop is called after it is released.
    // Sessions already gone fail lock() and are skipped.
    std::lock_guard lk(impl_->mu);
    for (auto& [id, weak] : impl_->channels)
      if (auto s = weak.lock()) open.push_back(std::move(s));
  }
  for (auto& s : open) s->Drop();
  open.clear();
  rt_->Stop();
  error_code ec;
  // Closed only after the runtime has been stopped, since the accept loop uses the same acceptor.
  impl_->acceptor.close(ec);
  impl_.reset();
  // Destroys the connections' frames, which hold the rest of the state.
  rt_.reset();
}

Result<std::unique_ptr<Server>> Server::Start(Options opts) {
  auto rt = std::make_unique<Runtime>(1);
  auto impl = std::make_shared<Impl>(std::move(opts), rt->Context());
  // Either half is enough to ask for TLS, so a lone certificate or key is not silently served as
  // plain HTTP.
  if (!impl->opts.CertPEM.empty() || !impl->opts.KeyPEM.empty()) {
    auto tls = serverTLS(impl->opts);
    if (!tls) return Fail(tls.error());
    impl->tls = *tls;
  }
  error_code ec;
  tcp::endpoint ep(asio::ip::make_address(impl->opts.Host, ec), static_cast<unsigned short>(impl->opts.Port));
  if (ec) return Fail(Errorf("адрес симулятора «{}»: {}", impl->opts.Host, ec.message()));
  impl->acceptor.open(ep.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec keeps the first error for the message
  // below.
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Errorf("симулятор не слушает {}:{}: {}", impl->opts.Host, impl->opts.Port, ec.message()));
  // The socket is already listening, so clients can connect as soon as Start returns. The loop is
  // queued first and runs once the runtime starts.
  asio::co_spawn(impl->ioc, acceptLoop(impl), ignoreEnd);
  rt->Start();
  return std::unique_ptr<Server>(new Server(std::move(rt), impl));
}

// Asks the socket rather than the options: with Port 0 the system picks the port.
int Server::Port() const { return impl_->acceptor.local_endpoint().port(); }

std::string Server::BaseURL() const {
  std::string host = impl_->opts.Host.find(':') != std::string::npos ? "[" + impl_->opts.Host + "]" : impl_->opts.Host;
  return fmt::format("{}://{}:{}", impl_->tls ? "https" : "http", host, Port());
}

}  // namespace zm::cabinetsim

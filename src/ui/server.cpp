/*
 * Serves HTTP on a loopback port: one coroutine accepts connections and starts a session for each,
 * and a session reads requests in turn, picks a route, runs its guard, reads the body, calls the
 * handler and writes the answer. Two scopes steer the ending: stopping_ ends accepting and
 * keep-alive, while life_ is what handlers get, so a request in progress may finish until the stop
 * deadline. Connection slots bound how many sessions run at once. The route table must be complete
 * before Start, since sessions read it without a lock.
 */
#include "ui/server_impl.hpp"

#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "api/client.hpp"
#include "config/config.hpp"
#include "cryptopro/sites.hpp"
#include "net/dial.hpp"
#include "platform/system_error.hpp"
#include "platform/trusted_sites.hpp"
#include "scales/hub.hpp"
#include "ui/scan_session.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace zm::ui {

namespace {
constexpr int kPortsTried = 20;
constexpr int kLastPort = 65535;
}  // namespace

// The server has to be owned by a shared_ptr: the accept loop, the sessions and Stop call
// shared_from_this, which throws on an object that has no such owner.
std::shared_ptr<Server> Server::New(Deps deps, asio::any_io_executor ex, Limits limits) {
  return std::make_shared<ServerImpl>(std::move(deps), std::move(ex), limits);
}

ServerImpl::ServerImpl(Deps d, asio::any_io_executor ex, Limits limits)
    : deps(std::move(d)),
      ex_(std::move(ex)),
      limits_(limits),
      slots_(ConnectionSlots::Make(limits.connections)),
      tasks_(std::make_shared<TaskGroup>(deps.Logger)) {
  auto sites = deps.TrustedSites ? deps.TrustedSites : platform::SystemTrustedSites();
  cryptoPro_ = std::make_unique<cryptopro::Trust>(deps.Config, deps.Logger, std::move(sites),
                                                  cryptopro::OwnSites(api::ServiceDomain()));
  buildRoutes();
}

// Walks up from the configured port until one opens. From 65530 it tries 65530 to 65535 and stops
// at 65536; a configured 0 fails on the first pass without any attempt to listen.
Result<std::string> ServerImpl::Start() {
  int first = deps.Config->Read([](const config::Data& d) { return d.UIPort; });
  std::optional<Error> last;
  for (int i = 0; i < kPortsTried; ++i) {
    int64_t port = int64_t{first} + i;
    // The range ends at the top: cut to 16 bits, a port past it would wrap
    // onto a low port, or become 0, a random one.
    if (port < 1 || port > kLastPort) {
      // An earlier failure to listen is kept, as it tells more than the end of the range does.
      if (!last) last = Error(fmt::format("порт 127.0.0.1:{} не открылся: неверный номер порта", port));
      break;
    }
    // The accept loop runs on this strand and Stop posts the close to it, so the acceptor is not
    // touched from two threads at once.
    tcp::acceptor acceptor(asio::make_strand(ex_));
    auto ec = net::Listen(acceptor, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)));
    if (ec) {
      last = Error(fmt::format("порт 127.0.0.1:{} не открылся: {}", port, platform::SystemReason(ec)));
      continue;
    }
    auto local = acceptor.local_endpoint();
    addr_ = fmt::format("127.0.0.1:{}", local.port());
    // The acceptor must be in its member before the loop is spawned, because the loop reaches it
    // through acceptor_.
    acceptor_.emplace(std::move(acceptor));
    auto loop = acceptLoop();
    tasks_->Spawn(acceptor_->get_executor(), std::move(loop), "страница настроек");
    return addr_;
  }
  return Fail(Wrap("не удалось открыть порт настроек", last.value_or(Error("нет портов"))));
}

// Holds a reference to the server for as long as it runs. Each accepted socket gets a strand of
// its own, so sessions run in parallel while the steps of one session do not.
asio::awaitable<void> ServerImpl::acceptLoop() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, sock] = co_await acceptor_->async_accept(asio::make_strand(ex_), asio::as_tuple(asio::use_awaitable));
    // Looked at before the error: a socket accepted while stopping is closed by its destructor and
    // gets no session.
    if (stopping_->IsCancelled()) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: breathe, then go on serving.
      logRarely(acceptFailed_, fmt::format("страница настроек: соединение не принято: {}", platform::SystemReason(ec)));
      co_await SleepFor(stopping_, std::chrono::milliseconds(100));
      continue;
    }
    auto entry = slots_->Enter(stopping_);
    if (entry.madeRoom)
      logRarely(madeRoom_, fmt::format("страница настроек: открыто соединений: {}; самое давнее, что ждало запроса, закрыто",
                            limits_.connections));
    if (!entry.slot) {
      logRarely(turnedAway_, fmt::format("страница настроек: открыто соединений: {}, все заняты запросами; новое закрыто",
                            limits_.connections));
      boost::system::error_code ignored;
      sock.close(ignored);
      continue;
    }
    // Taken before the socket is moved away; the session has to run on the socket's own strand.
    auto ex = sock.get_executor();
    auto conn = session(std::move(sock), std::move(entry.slot));
    tasks_->Spawn(ex, std::move(conn), "запрос страницы настроек");
  }
}

// The first call passes, because last_ still holds its zero value. A refused call leaves last_
// alone, so a steady flood still yields a line a second: of calls at 0, 0.4, 0.9 and 1.0 s, the
// first and the last pass.
bool Rarely::Now() {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(mu_);
  if (last_ != std::chrono::steady_clock::time_point{} && now - last_ < std::chrono::seconds(1)) return false;
  last_ = now;
  return true;
}

void ServerImpl::logRarely(Rarely& rarely, const std::string& line) {
  if (deps.Logger && rarely.Now()) deps.Logger->Print(line);
}

// An unknown path gets the "/" route, which must exist or at() throws. A session keeps the
// returned reference across its awaits, so routes_ may not change while connections are served.
const Route& ServerImpl::route(const std::string& path) const {
  auto it = routes_.find(path);
  return it != routes_.end() ? it->second : routes_.at("/");
}

asio::awaitable<void> ServerImpl::session(tcp::socket sock, std::shared_ptr<ConnectionSlots::Slot> slot) {
  auto self = shared_from_this();
  auto stream = std::make_shared<beast::tcp_stream>(std::move(sock));
  const ScopePtr& dropped = slot->Dropped();
  // Lives across requests: bytes read past the end of one request are the start of the next.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    // The route decides the body's limit once the header is in.
    parser.body_limit(boost::none);
    // While it waits for a head or a body the connection may be closed to make room for a new one.
    slot->Waiting(true);
    stream->expires_after(limits_.head);
    auto readHeader = http::async_read_header(*stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    auto gone = dropped->Done();
    // Whichever ends first wins and the other is cancelled: index 0 is the read, 1 the dropped
    // slot. as_tuple turns a read error into a value, so a failed read also ends the race.
    auto first = co_await (std::move(readHeader) || std::move(gone));
    if (first.index() == 1) break;
    if (std::get<0>(std::get<0>(first))) break;
    // Otherwise the head's deadline would still hold when a slow handler's answer is written.
    stream->expires_never();

    Exchange ex;
    ex.stream = stream;
    ex.buffer = &buffer;
    ex.scope = life_;
    const Route& r = route(targetPath(parser.get()));
    Answer answer = r.guard ? r.guard(parser.get(), ex.extra) : std::nullopt;
    // A refused request's body is never waited for.
    bool bodyLeft = answer && !parser.is_done();
    if (!answer && !co_await readBody(stream, buffer, parser, r, ex, dropped)) break;
    slot->Waiting(false);
    ex.req = parser.release();
    // Unread body bytes would be parsed as the next request's head, so such a connection is not
    // kept alive.
    bodyLeft = bodyLeft || ex.bodyTooLarge;
    if (!answer) {
      answer = co_await r.handler(ex);
      if (!answer) co_return;  // the handler took the connection over
    }
    ex.Decorate(*answer);
    answer->keep_alive(ex.req.keep_alive() && !bodyLeft && !stopping_->IsCancelled());
    answer->prepare_payload();
    auto [wec, wn] = co_await http::async_write(*stream, *answer, asio::as_tuple(asio::use_awaitable));
    if (!wec && bodyLeft) {
      slot->Waiting(true);
      co_await drain(stream, dropped);
    }
    if (wec || !answer->keep_alive()) break;
  }
  boost::system::error_code ignored;
  stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream->socket().close(ignored);
}

// Returns true with bodyTooLarge set when the body exceeds the route's limit, leaving the answer
// to the handler. With a limit of 1024, a declared length of 1025 is refused unread; a chunked
// body declares none and is cut off by the parser's own limit.
asio::awaitable<bool> ServerImpl::readBody(std::shared_ptr<beast::tcp_stream> stream, beast::flat_buffer& buffer,
                                           http::request_parser<http::string_body>& parser, const Route& r,
                                           Exchange& ex, ScopePtr dropped) {
  if (parser.is_done()) co_return true;
  auto declared = parser.content_length();
  if (r.bodyLimit == 0 || (declared && *declared > r.bodyLimit)) {
    ex.bodyTooLarge = true;  // not read; drained after the answer
    co_return true;
  }
  parser.body_limit(r.bodyLimit);
  stream->expires_after(limits_.body);
  auto reading = http::async_read(*stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  auto gone = dropped->Done();
  auto read = co_await (std::move(reading) || std::move(gone));
  stream->expires_never();
  if (read.index() == 1) co_return false;
  auto ec = std::get<0>(std::get<0>(read));
  if (ec == http::error::body_limit) ex.bodyTooLarge = true;
  else if (ec) co_return false;
  co_return true;
}

// Reads and drops the rest of a body that was too large, for a while, so the
// client finishes sending and reads the answer instead of a reset.
asio::awaitable<void> ServerImpl::drain(std::shared_ptr<beast::tcp_stream> stream, ScopePtr dropped) {
  constexpr size_t kDrainAtMost = 16 << 20;
  // Set once, so the two seconds cover the whole loop and not each read.
  stream->expires_after(std::chrono::seconds(2));
  std::vector<char> buf(64 * 1024);
  size_t total = 0;
  while (total < kDrainAtMost) {
    auto reading = stream->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    auto gone = dropped->Done();
    auto read = co_await (std::move(reading) || std::move(gone));
    if (read.index() == 1) break;
    auto [ec, n] = std::get<0>(read);
    if (ec) break;
    total += n;
  }
  stream->expires_never();
}

// Blocks on a future that a coroutine on ex_ fulfils, so it must not be called from the only
// thread running ex_. After the deadline it cancels what is left and returns the error without
// waiting again.
Result<void> ServerImpl::Stop(Duration deadline) {
  if (scan_) scan_->stop();
  // Ends every scale stream first.
  if (deps.Hub) deps.Hub->Close();
  // Shared, because the coroutine may still be inside set_value when get() returns here.
  auto done = std::make_shared<std::promise<bool>>();
  auto result = done->get_future();
  stopping_->Cancel();
  if (acceptor_) asio::post(acceptor_->get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->acceptor_->close(ec);
  });
  // Captures nothing: parameters are copied into the coroutine's frame, while captures would die
  // with this lambda when Stop returns.
  auto wait = [](std::shared_ptr<TaskGroup> tasks, Duration d, std::shared_ptr<std::promise<bool>> p) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::duration_cast<asio::steady_timer::duration>(d));
    auto idle = tasks->Idle();
    auto expired = timer.async_wait(asio::use_awaitable);
    auto r = co_await (std::move(idle) || std::move(expired));
    p->set_value(r.index() == 0);
  };
  auto task = wait(tasks_, deadline, done);
  asio::co_spawn(ex_, std::move(task), asio::detached);
  if (result.get()) return Ok();
  // Past the deadline: whatever is still open ends now.
  life_->Cancel();
  tasks_->Cancel();
  return Fail(ErrDeadlineExceeded);
}

// The token is read on each call, so a changed one shows at once. Before a successful Start addr_
// is empty and the address has no host.
std::string ServerImpl::URL() const {
  std::string token = deps.Config->Read([](const config::Data& d) { return d.UIToken; });
  return "http://" + addr_ + "/?t=" + token;
}

}  // namespace zm::ui

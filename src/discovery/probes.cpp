// The network steps of a scan: SNMP questions, UDP nudges, TCP connects and
// model queries, each bounded in time and ended with the run.
#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "core/random.hpp"
#include "discovery/identify.hpp"
#include "discovery/wait.hpp"
#include "net/dial.hpp"

namespace asio = boost::asio;
using asio::ip::udp;

namespace zm::discovery {

namespace detail {
// Runs op until it completes, d passes or the scope ends, whichever comes first.
asio::awaitable<scales::Timed> awaitBounded(ScopePtr scope, Duration d,
                                            std::shared_ptr<scales::detail::DeadlineSignal> shared,
                                            scales::detail::TimedOp op) {
  auto ex = co_await asio::this_coro::executor;
  // Ending the scope fires the same signal the deadline does.
  auto ended = scope->OnCancel([ex, shared] {
    // The scope may end on another thread, so the signal is emitted from the coroutine's own
    // executor. By then the wait may be over, hence the check of done.
    asio::post(ex, [shared] {
      if (shared->done) return;
      shared->fired = true;
      shared->signal.emit(asio::cancellation_type::terminal);
    });
  });
  auto waiting = scales::detail::awaitWithin(d, std::move(shared), std::move(op));
  auto r = co_await std::move(waiting);
  co_return r;
}
}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kDatagram = 2048;
constexpr size_t kReplyLimit = 128;
constexpr auto kReplyGap = std::chrono::milliseconds(300);

// Four random bytes shifted down to 31 bits, because SNMP carries the request id as a signed
// 32-bit integer: 0xFFFFFFFF becomes 0x7FFFFFFF.
uint32_t requestID() {
  std::string b = RandomBytes(4);
  uint32_t v = 0;
  for (unsigned char c : b) v = v << 8 | c;
  return v >> 1;
}

}  // namespace

asio::awaitable<zm::Result<tcp::socket>> dialTCP(ScopePtr ctx, std::string host, int port, Duration limit) {
  return net::Dial(std::move(host), port, limit, std::move(ctx));
}

void taskSet::Spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  {
    std::lock_guard lk(st_->mu);
    // Counted before the start, so a task that ends at once cannot take the count below zero.
    ++st_->running;
  }
  asio::co_spawn(ex, std::move(task), [st = st_](std::exception_ptr e) {
    std::lock_guard lk(st->mu);
    if (e && !st->failure) st->failure = e;
    // Zero alone is not the end, since more tasks may still be spawned; closed tells that Wait has
    // been called. Only the first exception is kept.
    if (--st->running == 0 && st->closed) st->done->Open();
  });
}

asio::awaitable<void> taskSet::Wait() {
  bool idle;
  {
    std::lock_guard lk(st_->mu);
    // Set under the same lock that reads the count, so either Wait sees zero or the last task sees
    // closed and opens done. Apart, the wake-up could be lost.
    st_->closed = true;
    idle = st_->running == 0;
  }
  if (!idle) co_await st_->done->Wait();
  std::exception_ptr failure;
  {
    std::lock_guard lk(st_->mu);
    failure = st_->failure;
  }
  if (failure) std::rethrow_exception(failure);
}

// Sends one request, repeats it once at half of sweepWait and gives up at the end: with 1000 ms,
// the second goes out at 500 ms. Both carry the same id, so a late answer to the first still
// counts.
asio::awaitable<std::optional<snmpIdentity>> askSNMP(ScannerPtr s, ScopePtr ctx, ip::address addr) {
  auto ex = co_await asio::this_coro::executor;
  udp::socket sock(ex);
  boost::system::error_code ec;
  udp::endpoint to(addr, static_cast<unsigned short>(s->SNMPPort));
  sock.open(to.protocol(), ec);
  // A connected socket hears only the asked address, and learns at once of a
  // port that is closed there.
  if (!ec) sock.connect(to, ec);
  if (ec) co_return std::nullopt;
  uint32_t id = requestID();
  const Bytes request = buildSNMPGet(id);
  sock.send(asio::buffer(request), 0, ec);
  if (ec) co_return std::nullopt;
  const auto start = Clock::now();
  const auto deadline = start + s->sweepWait, resendAt = start + s->sweepWait / 2;
  bool resent = false;
  std::array<uint8_t, kDatagram> buf;
  for (;;) {
    auto now = Clock::now();
    if (now >= deadline || ctx->IsCancelled()) co_return std::nullopt;
    // Until the repeat has gone out, the wait stops at half time to make room for it.
    auto until = resent ? deadline : std::min(deadline, resendAt);
    auto op = bounded(ctx, until - now, [&](auto token) { return sock.async_receive(asio::buffer(buf), token); });
    scales::Timed r = co_await std::move(op);
    if (r.expired) {
      // The wait also expires when the scope ends, and then nothing more is sent; the check at the
      // top of the loop returns.
      if (!resent && Clock::now() >= resendAt && !ctx->IsCancelled()) {
        resent = true;
        sock.send(asio::buffer(request), 0, ec);
      }
      continue;
    }
    if (r.ec) co_return std::nullopt;
    auto parsed = parseSNMPResponse(std::span<const uint8_t>(buf.data(), r.n), id);
    // A datagram that does not parse as the answer to this id is dropped, and the wait goes on
    // with the time left.
    if (parsed) co_return std::move(*parsed);
  }
}

void nudge(const asio::any_io_executor& ex, const ip::address_v4& addr) {
  // One zero byte to the discard port makes the system resolve the host's
  // hardware address; whatever happens to it does not matter.
  udp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(udp::v4(), ec);
  // Non-blocking, so a send that cannot proceed fails instead of holding up the thread.
  if (!ec) sock.non_blocking(true, ec);
  const uint8_t zero = 0;
  if (!ec) sock.send_to(asio::buffer(&zero, 1), udp::endpoint(addr, 9), 0, ec);
}

// Gives nullopt for an IPv6 address, an unread table or no row for the host. Rows without a full
// six-byte hardware address count as an unknown maker.
std::optional<labelVendor> vendorAt(const Scanner& s, const ip::address& addr) {
  if (!addr.is_v4()) return std::nullopt;
  auto rows = s.neighbors(ip::network_v4(addr.to_v4(), 32));
  if (!rows) return std::nullopt;
  std::optional<labelVendor> found;
  for (const auto& row : *rows) {
    if (row.addr != addr.to_v4()) continue;
    auto v = vendorByMAC(row.mac);
    if (!v) return std::nullopt;  // a row of another maker spoils the guess
    found = std::move(v);
  }
  return found;
}

asio::awaitable<connected> connect(ScannerPtr s, ScopePtr ctx, std::string host, int port, Duration limit) {
  auto op = s->dial(ctx, std::move(host), port, limit);
  auto conn = co_await std::move(op);
  // Keeps a refusal apart from other failures, since it shows that something at the address
  // answered.
  if (!conn) co_return connected{nullptr, conn.error().Is(net::ErrConnRefused)};
  co_return connected{std::make_shared<tcp::socket>(std::move(*conn)), false};
}

// Sends the query and collects up to 128 bytes, stopping at a line end, an error or silence. The
// caller must pass a q with a parser. No reply at all is still logged and parsed, and both parsers
// turn it into nullopt.
asio::awaitable<std::optional<std::string>> askModel(ScannerPtr s, ScopePtr ctx, SocketPtr conn, std::string addr,
                                                     labelVendor q) {
  auto deadline = Clock::now() + s->answerWait;
  // One deadline covers the write and the first piece of the reply; once it has passed, the wait
  // is zero and not negative.
  auto remaining = [&] { return std::max<Duration>(deadline - Clock::now(), Duration::zero()); };
  auto writing = bounded(ctx, remaining(),
                         [&](auto token) { return asio::async_write(*conn, asio::buffer(q.query), token); });
  scales::Timed w = co_await std::move(writing);
  if (w.expired || w.ec) co_return std::nullopt;
  std::string reply;
  std::array<char, kReplyLimit> piece;
  while (reply.size() < kReplyLimit) {
    size_t room = kReplyLimit - reply.size();
    auto reading = bounded(ctx, remaining(),
                           [&](auto token) { return conn->async_read_some(asio::buffer(piece.data(), room), token); });
    scales::Timed r = co_await std::move(reading);
    // Appended before the error check, so bytes that came in with an error or a timeout are kept.
    reply.append(piece.data(), r.n);
    if (r.expired || r.ec) break;
    if (reply.find_first_of("\r\n") != std::string::npos) break;
    // After the first piece the device has 300 ms for each next one, so a reply without a line end
    // does not cost the full answerWait.
    deadline = Clock::now() + kReplyGap;
  }
  s->logf("поиск в сети: {}, запрос модели, ответ {}", addr, quote(reply));
  co_return q.parse(reply);
}

}  // namespace zm::discovery

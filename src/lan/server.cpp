// The station's listener and its door: TLS, the request line, who may knock,
// the penalty for failed hellos, the 8 terminals.
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <openssl/ssl.h>

#include "core/random.hpp"
#include "net/dial.hpp"
#include "platform/system.hpp"
#include "platform/system_error.hpp"
#include "lan/station_impl.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace zm::lan {

namespace {

constexpr auto kHeaderTimeout = std::chrono::seconds(5);
constexpr auto kPenalty = std::chrono::seconds(60);
// The fifth failure is the first to lock a host out, as penalized tests for more than 4.
constexpr int kFreeFailures = 4;
// Starting from 48443, the ports tried are 48443 to 48462.
constexpr int kPortsTried = 20;
constexpr char kPath[] = "/lan/v1/station";
constexpr char kProtocol[] = "zenvir.lan.v1";
// Connections that have not reached the door's checks yet (TLS, request),
// and upgraded ones before hello. Admitted terminals are not counted.
constexpr size_t kArrivingPerHost = 4;
constexpr size_t kArrivingTotal = 32;
constexpr size_t kGreetingPerHost = 2;
constexpr size_t kGreetingTotal = 8;
// The line about strangers pushed out comes at most this often.
constexpr auto kPushedOutLogEvery = std::chrono::minutes(1);
// Failure records outlive their lock-out so that a host that keeps failing
// stays locked; they go an hour after it, and the oldest go past this many.
constexpr auto kForgetFailures = std::chrono::hours(1);
constexpr size_t kFailureHosts = 4096;

// TLS 1.2 and 1.3 only, forward-secret AEAD suites only.
Result<std::shared_ptr<asio::ssl::context>> serverTLS(const Certificate& cert) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
  SSL_CTX_set_options(c, SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION |
                             SSL_OP_NO_TICKET);
  // Nothing resumes a session (no cache, no tickets): TLS 1.3 sends none either.
  SSL_CTX_set_num_tickets(c, 0);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  // An idle terminal keeps no record buffers.
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
  // This list governs TLS 1.2 only; OpenSSL sets the TLS 1.3 suites separately. The ECDSA suites
  // match the P-256 key the station's certificate is made with.
  SSL_CTX_set_cipher_list(c, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305");
  SSL_CTX_set1_groups_list(c, "X25519:P-256:P-384");
  boost::system::error_code ec;
  ctx->use_certificate_chain(asio::buffer(cert.CertPEM), ec);
  if (!ec) ctx->use_private_key(asio::buffer(cert.KeyPEM), asio::ssl::context::pem, ec);
  if (ec) return Fail(Errorf("сертификат станции: {}", platform::SystemReason(ec)));
  return ctx;
}

http::response<http::string_body> plain(int status, unsigned version, std::string_view text) {
  http::response<http::string_body> res{static_cast<http::status>(status), version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(text) + "\n";
  res.keep_alive(false);
  // Computes Content-Length from the body, so it must follow the body's assignment.
  res.prepare_payload();
  return res;
}

template <class Socket>
std::string peerHost(const Socket& sock) {
  boost::system::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (ec) return "";
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.to_string();
}

std::string fullText() { return fmt::format("к этому компьютеру уже подключено {} ТСД", kMaxTerminals); }

bool offersProtocol(std::string_view header) {
  // Takes one comma-separated item at a time and trims its spaces. For "a, zenvir.lan.v1" the
  // first item is "a", the rest is " zenvir.lan.v1", which matches once trimmed. The comparison is
  // exact, case included.
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item == kProtocol) return true;
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
  }
  return false;
}

}  // namespace

bool allowedPeer(const std::string& host, bool allowLoopback) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(host, ec);
  if (ec) return false;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_loopback()) return allowLoopback;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    // The private ranges 10/8, 172.16/12 and 192.168/16. The mask keeps the upper four bits of the
    // second byte: 172.20 gives 16 and is let in, 172.32 gives 32 and is not.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  // Unique local addresses, fc00::/7: the mask ignores the lowest bit, so fc and fd both match,
  // while link-local fe80 does not.
  return (a.to_v6().to_bytes()[0] & 0xfe) == 0xfc;
}

std::shared_ptr<Server> Server::New(Deps deps, asio::any_io_executor ex) {
  return std::make_shared<ServerImpl>(std::move(deps), std::move(ex));
}

Stranger::Stranger(asio::any_io_executor strand, std::string h) : host(std::move(h)), strand_(std::move(strand)) {}

Stranger::~Stranger() { Leave(); }

// Moves the stranger to another table, giving up its old place first. The table gets a weak
// reference, so a callback it still holds neither keeps the stranger alive nor touches a dead one.
// The caller must run the returned drop callbacks, as wait does; nothing is closed here. The
// object must already be owned by a shared_ptr, or weak_from_this yields nothing.
Waiting::Placed Stranger::Enter(std::shared_ptr<Waiting> table) {
  Leave();
  auto placed = table->Add(host, [weak = weak_from_this()] {
    if (auto s = weak.lock()) s->Drop();
  });
  table_ = std::move(table);
  place_ = placed.id;
  return placed;
}

void Stranger::Leave() {
  // The table is reset afterwards, so a second call, such as the destructor's, does nothing.
  if (table_) table_->Remove(place_);
  table_.reset();
}

void Stranger::Watch(beast::tcp_stream* tcp) {
  tcp_ = tcp;
  // The drop may have come while no socket was being watched; it takes effect as soon as there is
  // one.
  if (dropped_ && tcp_) tcp_->close();
}

void Stranger::Drop() {
  // Drop is called from another connection's coroutine, so the work is posted to this stranger's
  // own strand, where its socket is used. The captured self keeps the object alive until then.
  asio::post(strand_, [self = shared_from_this()] {
    self->dropped_ = true;
    if (self->tcp_) self->tcp_->close();
  });
}

ServerImpl::ServerImpl(Deps d, asio::any_io_executor ex)
    : deps(std::move(d)),
      ex_(std::move(ex)),
      tasks_(std::make_shared<TaskGroup>(deps.Logger)),
      arriving_(std::make_shared<Waiting>(kArrivingPerHost, kArrivingTotal)),
      greeting_(std::make_shared<Waiting>(kGreetingPerHost, kGreetingTotal)) {
  if (!deps.Now) deps.Now = MonoNow;
  if (!deps.Logger) deps.Logger = std::make_shared<Logger>(nullptr);
}

// Opens the first free port from first upwards, trying at most kPortsTried, and returns the one in
// use. The TLS context is built before the loop, so a bad certificate fails without opening a
// port. tls_ and port_ are set before the accept loop is spawned, because upgrade uses tls_ for
// each connection.
Result<int> ServerImpl::Start(int first, const Certificate& cert) {
  auto tls = serverTLS(cert);
  if (!tls) return Fail(tls.error());
  boost::system::error_code ec;
  auto address = asio::ip::make_address_v4(deps.ListenAddress, ec);
  if (ec)
    return Fail(Errorf("не удалось открыть порт станции на ТСД: адрес {}: {}", deps.ListenAddress, platform::SystemReason(ec)));
  std::optional<Error> last;
  for (int i = 0; i < kPortsTried; ++i) {
    // Widened to 64 bits so that adding i to a large first cannot overflow an int.
    int64_t port = int64_t{first} + i;
    if (port < 1 || port > 65535) {
      // An earlier failure says more than the range error, so it is kept. From 65530 the ports up
      // to 65535 are tried, and 65536 ends the loop with the message about 65535.
      if (!last) last = Error(fmt::format("порт {} не открылся: неверный номер порта", port));
      break;
    }
    tcp::acceptor acceptor(asio::make_strand(ex_));
    ec = net::Listen(acceptor, tcp::endpoint(address, static_cast<unsigned short>(port)));
    if (ec) {
      last = Error(fmt::format("порт {} не открылся: {}", port, platform::SystemReason(ec)));
      continue;
    }
    int used = acceptor.local_endpoint().port();
    {
      std::lock_guard lk(mu_);
      tls_ = *tls;
      port_ = used;
    }
    acceptor_.emplace(std::move(acceptor));
    auto loop = acceptLoop();
    tasks_->Spawn(acceptor_->get_executor(), std::move(loop), "вход станции на ТСД");
    log("вход станции на ТСД открыт: порт {}", used);
    return used;
  }
  return Fail(Wrap("не удалось открыть порт станции на ТСД", last.value_or(Error("нет портов"))));
}

int ServerImpl::Port() const {
  std::lock_guard lk(mu_);
  return port_;
}

size_t ServerImpl::Connected() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

asio::awaitable<void> ServerImpl::acceptLoop() {
  // Keeps the server alive for as long as the coroutine runs.
  auto self = shared_from_this();
  for (;;) {
    // The new socket gets a strand of its own: one connection's handlers do not overlap, while
    // different connections can run in parallel.
    auto [ec, sock] = co_await acceptor_->async_accept(asio::make_strand(ex_), asio::as_tuple(asio::use_awaitable));
    if (stopping_->IsCancelled()) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      log("вход станции на ТСД остановлен: {}", platform::SystemReason(ec));
      // Without the pause a lasting error, such as running out of descriptors, would spin the loop
      // and flood the log.
      co_await SleepFor(stopping_, std::chrono::milliseconds(100));
      continue;
    }
    std::string host = peerHost(sock);
    if (host.empty()) {
      boost::system::error_code ignored;
      sock.close(ignored);
      continue;
    }
    auto ex = sock.get_executor();
    // Nobody gets to hold many half-open connections.
    auto stranger = std::make_shared<Stranger>(ex, host);
    wait(*stranger, arriving_);
    auto conn = connection(std::move(sock), std::move(stranger));
    tasks_->Spawn(ex, std::move(conn), "подключение ТСД");
  }
}

// Puts the stranger into a table and closes those pushed out to make room. The first push-out is
// logged at once; later ones add up in pushedOut_ until a minute has passed. One at 0 s logs 1,
// five in the next 50 s log nothing, and one more at 61 s logs 6.
void ServerImpl::wait(Stranger& stranger, const std::shared_ptr<Waiting>& table) {
  auto placed = stranger.Enter(table);
  if (placed.dropped.empty()) return;
  // Run without mu_ held; the drops merely post to the strands of the strangers concerned.
  for (const auto& drop : placed.dropped) drop();
  auto now = std::chrono::steady_clock::now();
  size_t due = 0;
  {
    std::lock_guard lk(mu_);
    pushedOut_ += placed.dropped.size();
    if (!pushedOutLogged_ || now - *pushedOutLogged_ >= kPushedOutLogEvery) {
      due = std::exchange(pushedOut_, 0);
      pushedOutLogged_ = now;
    }
  }
  if (due > 0)
    log("станция на ТСД: слишком много подключений без входа, закрыто самых давних: {} (последнее — с адреса {})", due,
        placed.droppedHosts.back());
}

asio::awaitable<void> ServerImpl::connection(tcp::socket sock, std::shared_ptr<Stranger> stranger) {
  auto self = shared_from_this();
  // Readings are small writes; Nagle would hold one back for the terminal's
  // delayed acknowledgement.
  boost::system::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  auto upgrading = upgrade(std::move(sock), stranger);
  auto ws = co_await std::move(upgrading);
  if (!ws) co_return;
  co_await station(std::move(ws), std::move(stranger));
}

asio::awaitable<std::unique_ptr<WebSocket>> ServerImpl::upgrade(tcp::socket sock, std::shared_ptr<Stranger> stranger) {
  // The request and its buffers live in this frame only, not for the
  // session's life.
  std::shared_ptr<asio::ssl::context> tls;
  {
    std::lock_guard lk(mu_);
    // A shared copy keeps the context alive for this connection and lets the lock go before the
    // handshake.
    tls = tls_;
  }
  const std::string& host = stranger->host;
  auto stream = std::make_unique<TLSStream>(std::move(sock), tls->native_handle());
  Watched watched(*stranger, beast::get_lowest_layer(*stream));
  // One deadline covers both the handshake and the whole request, as it is not renewed between
  // them. The later call gives the reply or the upgrade another 5 s.
  beast::get_lowest_layer(*stream).expires_after(kHeaderTimeout);
  boost::system::error_code hec;
  std::tie(hec, std::ignore) = co_await stream->async_handshake(asio::as_tuple(asio::use_awaitable));
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(8 * 1024);
  parser.body_limit(1024);
  boost::system::error_code rec = hec;
  // After a failed handshake the read is skipped and its error is carried on in rec.
  if (!hec) std::tie(rec, std::ignore) = co_await http::async_read(*stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  // The arriving place is given up once the request is read or has failed, so a slow refusal does
  // not occupy it.
  stranger->Leave();
  // A connection that fails this early gets no reply and is not counted as a failed hello.
  if (rec) co_return nullptr;
  beast::get_lowest_layer(*stream).expires_after(kHeaderTimeout);
  auto req = parser.release();

  std::optional<std::pair<int, std::string>> refused;
  if (req.target() != kPath) refused = {404, "404 page not found"};
  else refused = refusal(host, req.find(http::field::origin) != req.end());
  if (!refused && !websocket::is_upgrade(req)) {
    log("сокет ТСД не открылся: {}", "запрос без перехода на WebSocket");
    refused = {400, "нужен переход на WebSocket"};
  }
  if (refused) {
    auto res = plain(refused->first, req.version(), refused->second);
    co_await http::async_write(*stream, res, asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    beast::get_lowest_layer(*stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return nullptr;
  }

  auto ws = std::make_unique<WebSocket>(std::move(*stream));
  bool chosen = offersProtocol(req[http::field::sec_websocket_protocol]);
  // The subprotocol is named in the response only if the client offered it, as RFC 6455 requires.
  // The decorator must be in place before async_accept builds the response.
  ws->set_option(websocket::stream_base::decorator([chosen](websocket::response_type& res) {
    if (chosen) res.set(http::field::sec_websocket_protocol, kProtocol);
  }));
  // Upgraded strangers wait for their hello in a table of their own.
  wait(*stranger, greeting_);
  auto [aec] = co_await ws->async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (aec) {
    log("сокет ТСД не открылся: {}", platform::SystemReason(aec));
    co_return nullptr;
  }
  // Lifts the door's deadline, which would otherwise cut off an admitted terminal a few seconds
  // into its session.
  beast::get_lowest_layer(*ws).expires_never();
  co_return ws;
}

std::optional<std::pair<int, std::string>> ServerImpl::refusal(const std::string& host, bool hasOrigin) {
  // The checks that need no shared state come first, before mu_ is taken. The count of terminals
  // is tested here to refuse early, and again in registerSession, since places can fill up while
  // hellos are under way.
  if (!allowedPeer(host, deps.AllowLoopback)) return std::pair{403, std::string("только из локальной сети")};
  if (hasOrigin) return std::pair{403, std::string("вход не для страниц браузера")};
  std::lock_guard lk(mu_);
  if (penalized(host, deps.Now())) return std::pair{429, std::string("слишком много неудачных попыток, подождите минуту")};
  if (sessions_.size() >= kMaxTerminals) return std::pair{503, fullText()};
  return std::nullopt;
}

// Reads failures_, so the caller must hold mu_. Both conditions are needed: until is set from the
// first failure on, but up to 4 failures do not lock the host out.
bool ServerImpl::penalized(const std::string& host, MonoTime now) const {
  auto it = failures_.find(host);
  return it != failures_.end() && it->second.count > kFreeFailures && now < it->second.until;
}

// Records a failed hello and sets the lock-out to end a minute from now. The count survives the
// lock-out, so a host with five failures that waits out the minute is locked again by its sixth.
// Admission erases the record, and so does an hour without failures past the lock-out.
void ServerImpl::failed(const std::string& host) {
  MonoTime now = deps.Now();
  std::lock_guard lk(mu_);
  std::erase_if(failures_, [&](const auto& kv) { return kv.second.until + kForgetFailures < now; });
  // A host already in the table needs no new place, so nobody is evicted for it. Otherwise the
  // record whose lock-out ends earliest goes.
  if (failures_.size() >= kFailureHosts && !failures_.contains(host)) {
    auto oldest = std::min_element(failures_.begin(), failures_.end(),
                                   [](const auto& a, const auto& b) { return a.second.until < b.second.until; });
    failures_.erase(oldest);
  }
  Failure& f = failures_[host];
  ++f.count;
  f.until = now + kPenalty;
}

uint64_t ServerImpl::Binding() const {
  std::lock_guard lk(mu_);
  return binding_;
}

// Admits the session under one lock and clears its host's failures, even when there is no place
// left. On Entry::unlinked the session is already in sessions_, so the caller must still
// unregister it; on Entry::full it was not added.
ServerImpl::Entry ServerImpl::registerSession(const std::shared_ptr<Session>& s) {
  std::lock_guard lk(mu_);
  failures_.erase(s->host);
  // Two hellos may finish for the last place at once.
  if (sessions_.size() >= kMaxTerminals) return Entry::full;
  sessions_.insert(s);
  // Checked after joining, so a binding change either sees the session or
  // is seen here.
  return s->binding == binding_ ? Entry::in : Entry::unlinked;
}

void ServerImpl::unregisterSession(const std::shared_ptr<Session>& s) {
  std::lock_guard lk(mu_);
  sessions_.erase(s);
}

asio::awaitable<void> ServerImpl::station(std::unique_ptr<WebSocket> ws, std::shared_ptr<Stranger> stranger) {
  auto self = shared_from_this();
  const std::string host = stranger->host;
  // Stays valid after ws is moved into the session, because moving a unique_ptr leaves the stream
  // itself where it is.
  auto& tcp = beast::get_lowest_layer(*ws);
  auto s = std::make_shared<Session>(self, std::move(ws), host);
  Result<void> hello = Ok();
  {
    Watched watched(*stranger, tcp);
    hello = co_await s->Hello();
  }
  // Read before the stranger is released below; it tells a hello cut short by the door from one
  // that failed by itself.
  bool pushedOut = stranger->Dropped();
  stranger->Leave();
  stranger.reset();  // a terminal's life carries nothing of the door
  if (!hello) {
    // One pushed out to make room is in the door's own line, not a failure.
    if (!pushedOut) {
      failed(host);
      log("ТСД с адреса {} не вошёл: {}", host, hello.error());
    }
    s->Close(4001, "вход не принят");
    co_await s->Finish();
    co_return;
  }
  Entry entry = registerSession(s);
  if (entry == Entry::full) {
    log("ТСД {} с адреса {} не принят: {}", s->terminal, host, fullText());
    s->Close(1013, fullText());
    co_await s->Finish();
    co_return;
  }
  // The session is closed but goes on to Serve, so that it leaves through the same unregister and
  // Finish steps as the others. The revocation is checked after registering, to pair with the
  // order in Revoke.
  if (entry == Entry::unlinked || deps.Gate->isRevoked(s->terminal)) s->Close(4003, "ТСД отвязан от кабинета");
  log("ТСД {} подключился с адреса {}", s->terminal, host);
  // The handshake's and hello's garbage is freed in scattered pieces that
  // would otherwise stay with the process for as long as the terminal.
  platform::ReleaseFreeMemory();
  Error why = co_await s->Serve();
  // Done before Finish, so the place is free for another terminal while this socket is still
  // closing.
  unregisterSession(s);
  log("ТСД {} отключился: {}", s->terminal, why);
  co_await s->Finish();
}

void ServerImpl::Revoke(const std::string& terminal) {
  // The gate learns first, then the sessions are searched. A terminal being admitted meanwhile
  // registers first and asks the gate afterwards, so at least one side notices. In the other order
  // it could slip between the two.
  deps.Gate->Revoke(terminal);
  std::vector<std::shared_ptr<Session>> hit;
  {
    std::lock_guard lk(mu_);
    for (const auto& s : sessions_)
      if (terminal.empty() || s->terminal == terminal) hit.push_back(s);
  }
  // Closed from a copied list after mu_ is released, so a session's closing cannot hold up or
  // re-enter the lock.
  for (const auto& s : hit) {
    log("ТСД {} отвязан от кабинета: сокет закрыт", s->terminal);
    s->Close(4003, "ТСД отвязан от кабинета");
  }
}

void ServerImpl::BindingChanged() {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lk(mu_);
    // Raised under the same lock that copies the sessions: one that registers earlier is in the
    // list, and one that registers later compares its binding with the new number and comes out as
    // Entry::unlinked.
    ++binding_;
    all.assign(sessions_.begin(), sessions_.end());
  }
  for (const auto& s : all) s->Close(4003, "ТСД отвязан от кабинета");
  if (!all.empty()) log("станция на ТСД: привязка к кабинету сменилась, отключено ТСД: {}", all.size());
}

// Stops accepting, asks the sessions to close and blocks until the tasks are idle or the deadline
// passes; then it cancels what is left. The waiting coroutine runs on ex_, so a thread must be
// free to run it: called from the only one, Stop would block for good.
void ServerImpl::Stop(Duration deadline) {
  stopping_->Cancel();
  // Posted because the accept loop uses the acceptor on that strand.
  if (acceptor_) asio::post(acceptor_->get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->acceptor_->close(ec);
  });
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lk(mu_);
    all.assign(sessions_.begin(), sessions_.end());
  }
  for (const auto& s : all) s->Close(1001, "Мостин завершает работу");
  auto done = std::make_shared<std::promise<void>>();
  auto result = done->get_future();
  // The lambda captures nothing and takes its values as parameters, which are copied into the
  // coroutine's frame. Captures would stay in the lambda object, which the coroutine must not
  // outlive.
  auto wait = [](std::shared_ptr<TaskGroup> tasks, Duration d, std::shared_ptr<std::promise<void>> p) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::duration_cast<asio::steady_timer::duration>(d));
    auto idle = tasks->Idle();
    auto expired = timer.async_wait(asio::use_awaitable);
    co_await (std::move(idle) || std::move(expired));
    p->set_value();
  };
  auto task = wait(tasks_, deadline, done);
  asio::co_spawn(ex_, std::move(task), asio::detached);
  result.wait();
  tasks_->Cancel();
}

}  // namespace zm::lan

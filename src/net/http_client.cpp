/*
 * Sends HTTP/1.1 requests and collects the answers, keeping finished connections in a small pool
 * keyed by scheme and address. Do races exchange against the timeout and the scope; exchange takes
 * a pooled connection or opens one, writes the request, reads the head and hands the connection to
 * readBody. The answer is built in a shared Progress, so Do can still return the part that arrived
 * when the race cuts the body short. Conn hides whether the stream is plain or TLS, and a mutex
 * guards the pool.
 */
#include "net/http_client.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "net/dial.hpp"
#include "net/expire.hpp"
#include "net/transport.hpp"
#include "net/url.hpp"

namespace zm::net {

// Compares whole names with case folded, so "content-type" finds "Content-Type". With repeated
// headers the first one received wins.
std::string HTTPResponse::Get(std::string_view name) const {
  auto same = [](std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return std::tolower((unsigned char)x) == std::tolower((unsigned char)y); });
  };
  for (const auto& [k, v] : Header)
    if (same(k, name)) return v;
  return "";
}

std::string HTTPResponse::StatusLine() const {
  std::string words = Reason;
  if (words.empty()) words = std::string(boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(Status)));
  return std::to_string(Status) + " " + words;
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using RequestMsg = http::request<http::string_body>;
using ResponseParser = http::response_parser<http::buffer_body>;

// As long as common servers keep an idle connection open.
constexpr auto kIdleLimit = std::chrono::seconds(90);
// When an address already has this many idle connections, putIdle closes the oldest to make room.
constexpr size_t kIdlePerAddress = 2;
// Sizes both the room reserved in each connection's read buffer and the piece of body taken per
// read.
constexpr size_t kChunk = 16 * 1024;

// One connection, plain or TLS, used by one request at a time.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual asio::awaitable<error_code> Write(RequestMsg& req) = 0;
  virtual asio::awaitable<error_code> ReadHeader(ResponseParser& p) = 0;
  virtual asio::awaitable<error_code> ReadBody(ResponseParser& p) = 0;
  // Bytes read and not yet parsed.
  size_t Buffered() const { return buf_.size(); }
  // False when the peer closed it (or said something unasked) while idle.
  virtual bool Quiet() = 0;

  std::string key;
  // Set by putIdle; takeIdle measures the idle time from it.
  Clock::time_point idleSince;

 protected:
  // Belongs to the connection, not to a request: a read may fetch bytes beyond what the parser
  // consumes, and they must be there for the next read.
  beast::flat_buffer buf_;
};

template <class S>
class StreamConn final : public Conn {
 public:
  StreamConn(std::shared_ptr<asio::ssl::context> ctx, std::unique_ptr<S> s) : ctx_(std::move(ctx)), s_(std::move(s)) {
    // Reads ask for the buffer's free room: a small buffer means many small reads.
    buf_.reserve(kChunk);
  }

  asio::awaitable<error_code> Write(RequestMsg& req) override {
    auto [ec, n] = co_await http::async_write(*s_, req, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  asio::awaitable<error_code> ReadHeader(ResponseParser& p) override {
    auto [ec, n] = co_await http::async_read_header(*s_, buf_, p, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  // need_buffer only says that the caller's chunk is full, so it is reported as success and the
  // caller comes back with an empty chunk.
  asio::awaitable<error_code> ReadBody(ResponseParser& p) override {
    auto [ec, n] = co_await http::async_read(*s_, buf_, p, asio::as_tuple(asio::use_awaitable));
    co_return ec == http::error::need_buffer ? error_code{} : ec;
  }
  // Peeks one byte without blocking and without consuming it. An open, silent connection answers
  // would_block; a closed one gives an error such as eof, and a waiting byte gives success, and
  // both count as not quiet. Bytes left in the buffer rule the connection out as well.
  bool Quiet() override {
    auto& sock = beast::get_lowest_layer(*s_).socket();
    if (!sock.is_open() || buf_.size() != 0) return false;
    error_code ec;
    sock.non_blocking(true, ec);
    char b;
    sock.receive(asio::buffer(&b, 1), asio::socket_base::message_peek, ec);
    return ec == asio::error::would_block;
  }

 private:
  std::shared_ptr<asio::ssl::context> ctx_;  // outlives the stream
  std::unique_ptr<S> s_;
};

std::string withoutQuery(const std::string& url) { return url.substr(0, url.find('?')); }

// The errors seen when the peer has closed the connection, as opposed to, say, a malformed answer.
bool staleConnection(error_code ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::connection_aborted ||
         ec == asio::ssl::error::stream_truncated;
}

// The method must match a known verb exactly, so "get" in lower case fails here.
Result<RequestMsg> buildRequest(const HTTPRequest& req, const URL& url) {
  http::verb verb = http::string_to_verb(req.Method);
  if (verb == http::verb::unknown) return Fail(Errorf("неизвестный метод HTTP «{}»", req.Method));
  RequestMsg msg{verb, url.Target, 11};
  msg.set(http::field::host, url.HostHeader());
  // set replaces a field of the same name: a caller's Host overrides the one above, and of two
  // equal names the last stays.
  for (const auto& [k, v] : req.Header) msg.set(k, v);
  if (req.Body) {
    msg.body() = *req.Body;
    // Sets Content-Length from the body, so it must run after the body is assigned.
    msg.prepare_payload();
  }
  // Runs after the caller's headers, so the connection remains a candidate for the pool whatever
  // they said about it.
  msg.keep_alive(true);
  return msg;
}

// The request made new by its own hook before it goes again.
Result<RequestMsg> renew(HTTPRequest& req, URL& url) {
  // The hook may change any part of the request, the address included, so the URL is parsed again
  // and the message built from scratch.
  req.Renew(req);
  auto renewed = ParseURL(req.URL);
  if (!renewed) return Fail(renewed.error());
  url = std::move(*renewed);
  return buildRequest(req, url);
}

// Do calls shared_from_this, so a Client has to be owned by a shared_ptr, as NewHTTPClient makes
// it. mu_ guards idle_, and no coroutine awaits while holding it.
class Client final : public HTTPClient, public std::enable_shared_from_this<Client> {
 public:
  explicit Client(HTTPOptions opts) : opts_(std::move(opts)) {}

  asio::awaitable<Result<HTTPResponse>> Do(HTTPRequest req, ScopePtr scope) override;

 private:
  // What has arrived so far, kept when the deadline cuts the body short.
  struct Progress {
    // Set together with the head's fields, with no await in between, so Do never finds a
    // half-filled head behind a true flag.
    bool headDone = false;
    HTTPResponse resp;
  };

  asio::awaitable<Result<HTTPResponse>> exchange(HTTPRequest req, URL url, std::shared_ptr<Progress> progress);
  asio::awaitable<Result<std::unique_ptr<Conn>>> connect(URL url);
  asio::awaitable<void> readBody(std::unique_ptr<Conn> conn, ResponseParser& p, size_t maxBody,
                                 std::shared_ptr<Progress> progress, std::string address);
  std::unique_ptr<Conn> takeIdle(const std::string& key);
  void putIdle(std::unique_ptr<Conn> conn);

  HTTPOptions opts_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;
};

// Returns an error while no head has arrived. Once there is one, a timeout or cancelled scope
// yields a normal result with the partial body and BodyError set, so callers must check BodyError
// as well.
asio::awaitable<Result<HTTPResponse>> Client::Do(HTTPRequest req, ScopePtr scope) {
  std::string where = "запрос к " + withoutQuery(req.URL);
  auto url = ParseURL(req.URL);
  if (!url) co_return Fail(Errorf("{}: {}", where, url.error()));
  if (!scope) scope = Scope::Make();
  if (scope->IsCancelled()) co_return Fail(Errorf("{}: {}", where, scope->Cause().value_or(ErrCanceled)));

  auto progress = std::make_shared<Progress>();
  auto self = shared_from_this();
  auto op = self->exchange(std::move(req), *url, progress);
  auto timer = detail::Expire(opts_.Timeout);
  auto done = scope->Done();
  // The timer covers connecting, sending and the whole body. Index 0 is the exchange, 1 the
  // timeout, 2 the scope's end.
  auto r = co_await (std::move(op) || std::move(timer) || std::move(done));
  if (r.index() == 0) {
    auto res = std::move(std::get<0>(r));
    if (!res) co_return Fail(Errorf("{}: {}", where, res.error()));
    co_return std::move(*res);
  }
  Error cause = r.index() == 1 ? ErrTimeout : scope->Cause().value_or(ErrCanceled);
  if (!progress->headDone) co_return Fail(Errorf("{}: {}", where, cause));
  HTTPResponse resp = std::move(progress->resp);
  resp.BodyError = Errorf("ответ от {} не дочитан: {}", url->Address(), cause);
  co_return resp;
}

// Makes one or two passes. Only the first looks in the pool, and only a pooled connection may lead
// to another pass, so a fresh connection that fails ends the request.
asio::awaitable<Result<HTTPResponse>> Client::exchange(HTTPRequest req, URL url, std::shared_ptr<Progress> progress) {
  auto msg = buildRequest(req, url);
  if (!msg) co_return Fail(msg.error());
  std::string key = url.Scheme + "://" + url.Address();
  for (int attempt = 0;; ++attempt) {
    auto conn = attempt == 0 ? takeIdle(key) : nullptr;
    bool reused = conn != nullptr;
    if (!conn) {
      auto fresh = co_await connect(url);
      if (!fresh) co_return Fail(fresh.error());
      conn = std::move(*fresh);
      conn->key = key;
    }
    // A parser serves a single message, so each pass needs a new one.
    ResponseParser p;
    p.header_limit(64 * 1024);
    // The parser would otherwise fail on a body above its own limit; readBody applies MaxBody by
    // cutting instead.
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    error_code ec = co_await conn->Write(*msg);
    const char* op = "write";
    if (!ec) {
      op = "read";
      ec = co_await conn->ReadHeader(p);
    }
    // A pooled connection the server had dropped: send again on a new one,
    // unless a request that is not safe to repeat may have reached it.
    bool repeatable = std::string_view(op) == "write" || req.Method == "GET" || req.Method == "HEAD";
    // Any byte of an answer, parsed or still buffered, proves that the server reacted, and then
    // the request must not be sent again.
    bool answered = p.got_some() || conn->Buffered() != 0;
    if (ec && reused && !answered && staleConnection(ec) && repeatable) {
      if (req.Renew) {
        msg = renew(req, url);
        if (!msg) co_return Fail(msg.error());
        // The renewed request may point elsewhere, and the new connection has to be pooled under
        // the address it was really opened to.
        key = url.Scheme + "://" + url.Address();
      }
      continue;
    }
    // Beast's end_of_stream is translated to eof, the code IOError knows as ErrEOF.
    if (ec) co_return Fail(IOError(op, url.Address(), ec == http::error::end_of_stream ? asio::error::eof : ec));

    progress->headDone = true;
    progress->resp.Status = static_cast<int>(p.get().result_int());
    progress->resp.Reason = std::string(p.get().reason());
    for (const auto& f : p.get()) progress->resp.Header.emplace_back(std::string(f.name_string()), std::string(f.value()));
    // The connection moves into readBody, while the parser stays in this frame, which lives until
    // readBody returns.
    co_await readBody(std::move(conn), p, req.MaxBody, progress, url.Address());
    co_return std::move(progress->resp);
  }
}

// Reads up to maxBody bytes; a connection read to its clean end goes back to the pool.
asio::awaitable<void> Client::readBody(std::unique_ptr<Conn> conn, ResponseParser& p, size_t maxBody,
                                       std::shared_ptr<Progress> progress, std::string address) {
  std::vector<char> chunk(kChunk);
  std::string& body = progress->resp.Body;
  // Reserves the announced length but no more than the cap: an announced 100 MiB under the default
  // MaxBody reserves 32 MiB.
  if (auto len = p.content_length()) body.reserve(std::min<uint64_t>(*len, maxBody));
  while (!p.is_done()) {
    // The parser moves data and shrinks size as it writes, so both are reset before every read.
    p.get().body().data = chunk.data();
    p.get().body().size = chunk.size();
    error_code ec = co_await conn->ReadBody(p);
    // size now holds the unused room: 16384 minus 6384 left means 10000 new bytes. They are
    // appended before the error is looked at, so what arrived ahead of a failure is kept.
    body.append(chunk.data(), chunk.size() - p.get().body().size);
    if (ec) {
      progress->resp.BodyError = IOError("read", address, ec == http::error::partial_message ? asio::error::eof : ec);
      break;
    }
    // Stopping before the parser is done leaves unread body on the wire, so such a connection is
    // closed and not pooled.
    if (body.size() >= maxBody) break;
  }
  // The last chunk may overshoot: with a cap of 20000, two full chunks make 32768 bytes, cut back
  // to 20000.
  if (body.size() > maxBody) body.resize(maxBody);
  if (p.is_done() && p.get().keep_alive() && !progress->resp.BodyError) putIdle(std::move(conn));
}

// The deadline passed on limits the dialling alone; the race in Do bounds the TLS handshake too.
asio::awaitable<Result<std::unique_ptr<Conn>>> Client::connect(URL url) {
  auto t = co_await detail::OpenTransport(url, opts_.CAFile, opts_.Timeout);
  if (!t) co_return Fail(t.error());
  std::unique_ptr<Conn> conn;
  if (t->tls) conn = std::make_unique<StreamConn<detail::TLSStream>>(t->ctx, std::move(t->tls));
  else conn = std::make_unique<StreamConn<detail::TCPStream>>(nullptr, std::move(t->plain));
  co_return conn;
}

// Goes through the whole pool, so connections idle for too long are dropped whatever their
// address. Only candidates for this key are probed with Quiet, and probing stops at the first good
// one. Returns null when nothing fits.
std::unique_ptr<Conn> Client::takeIdle(const std::string& key) {
  std::vector<std::unique_ptr<Conn>> dropped;  // closed outside the lock
  std::lock_guard lk(mu_);
  auto now = Clock::now();
  std::unique_ptr<Conn> found;
  for (auto it = idle_.begin(); it != idle_.end();) {
    bool mine = !found && (*it)->key == key;
    bool usable = now - (*it)->idleSince <= kIdleLimit && (!mine || (*it)->Quiet());
    // Either another address's connection or a spare for this one after a match; it stays in the
    // pool.
    if (usable && !mine) {
      ++it;
      continue;
    }
    if (usable) found = std::move(*it);
    else dropped.push_back(std::move(*it));
    it = idle_.erase(it);
  }
  return found;
}

void Client::putIdle(std::unique_ptr<Conn> conn) {
  // Declared before the lock, so it is destroyed after the unlock and closing the socket does not
  // hold up other requests.
  std::unique_ptr<Conn> dropped;
  std::lock_guard lk(mu_);
  conn->idleSince = Clock::now();
  size_t same = std::count_if(idle_.begin(), idle_.end(), [&](const auto& c) { return c->key == conn->key; });
  if (same >= kIdlePerAddress) {
    // Entries are appended and erased without reordering, so the first match has been idle
    // longest. With two idle, a third pushes out the first and the count stays at two.
    auto oldest = std::find_if(idle_.begin(), idle_.end(), [&](const auto& c) { return c->key == conn->key; });
    dropped = std::move(*oldest);
    idle_.erase(oldest);
  }
  idle_.push_back(std::move(conn));
}

}  // namespace

std::shared_ptr<HTTPClient> NewHTTPClient(HTTPOptions opts) { return std::make_shared<Client>(std::move(opts)); }

}  // namespace zm::net

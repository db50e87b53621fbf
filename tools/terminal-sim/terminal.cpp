/*
 * Turns asynchronous network operations into blocking calls with time limits. A Terminal owns a
 * private event loop that runs only inside its calls: each operation is started, then the loop is
 * driven until its handler sets a flag or time runs out. Connect goes through TCP, TLS and the
 * WebSocket upgrade and hands out a Terminal only when all three succeed; Hello is then the first
 * message. A read may outlive the call that began it, so its buffer and flags are kept between
 * calls. FetchTicket stands apart, with a plain HTTP exchange on a loop of its own.
 */
#include "terminal-sim/terminal.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "core/encoding.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace zm::terminalsim {

// A binary frame, a close, text that is not a JSON object and a type that is not a string all give
// an empty string, so callers can compare without checking first.
std::string Incoming::Type() const {
  auto it = Message.find("type");
  return it != Message.end() && it->value().is_string() ? std::string(it->value().get_string()) : "";
}

// The order of the members matters: ws is built on ioc and ctx, so it is declared after them and
// destroyed before them.
struct Terminal::Impl {
  asio::io_context ioc;
  asio::ssl::context ctx{asio::ssl::context::tls_client};
  std::unique_ptr<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> ws;
  std::string protocol;
  // A read left running when its time ran out; the next Read picks it up.
  bool reading = false, readDone = false;
  boost::system::error_code readErr;
  // A member because a read still in progress writes into it after Read has returned.
  beast::flat_buffer buf;

  // Runs the loop until done() or the time limit.
  template <class F>
  bool runUntil(F done, Millis limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    ioc.restart();
    // done() is asked before the clock, so an operation that has already finished counts even when
    // no time is left.
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      // Waits at most 20 ms for one handler, so the limit is checked often and a quiet connection
      // overruns it by only about that much.
      ioc.run_one_for(Millis(20));
      // An io_context that runs out of work stops, and would then return at once from further runs
      // until it is restarted.
      if (ioc.stopped()) ioc.restart();
    }
    return true;
  }
};

Terminal::Terminal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
Terminal::~Terminal() = default;

namespace {

std::string fingerprintOf(X509* cert) {
  unsigned char* der = nullptr;
  // With a null pointer OpenSSL allocates the DER buffer itself, which is why it is released with
  // OPENSSL_free. A failure gives an empty string, which cannot equal a pin that is set.
  int n = i2d_X509(cert, &der);
  if (n <= 0) return "";
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(n), sum);
  OPENSSL_free(der);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(sum), sizeof sum));
}

}  // namespace

Result<std::unique_ptr<Terminal>> Terminal::Connect(const Options& o) {
  auto impl = std::make_unique<Impl>();
  SSL_CTX_set_min_proto_version(impl->ctx.native_handle(), TLS1_2_VERSION);
  // The station's certificate names no host: its fingerprint is what counts.
  impl->ctx.set_verify_mode(asio::ssl::verify_peer);
  std::string pinned = o.Fingerprint;
  impl->ctx.set_verify_callback([pinned](bool, asio::ssl::verify_context& v) {
    X509_STORE_CTX* store = v.native_handle();
    // Depth 0 is the station's own certificate; the ones above it are passed over, since the pin
    // names only that one. The hex text is compared exactly, so the case of its letters counts.
    if (X509_STORE_CTX_get_error_depth(store) != 0) return true;
    return pinned.empty() || fingerprintOf(X509_STORE_CTX_get_current_cert(store)) == pinned;
  });

  boost::system::error_code ec;
  // The host must be a literal IP address: no name is looked up here, so localhost ends in the
  // address error.
  tcp::endpoint target(asio::ip::make_address(o.Host, ec), static_cast<unsigned short>(o.Port));
  if (ec) return Fail(Errorf("адрес {}: {}", o.Host, ec.message()));
  beast::tcp_stream tcpStream(impl->ioc);
  tcpStream.socket().open(target.protocol(), ec);
  // The socket is opened by hand because a local address can only be bound between opening and
  // connecting. Port 0 lets the system choose the local port.
  if (!ec && !o.Bind.empty()) tcpStream.socket().bind(tcp::endpoint(asio::ip::make_address(o.Bind, ec), 0), ec);
  if (ec) return Fail(Errorf("сокет: {}", ec.message()));
  impl->ws = std::make_unique<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(std::move(tcpStream), impl->ctx);
  auto& ws = *impl->ws;
  auto& lowest = beast::get_lowest_layer(ws);

  bool finished = false;
  // One deadline covers TCP, TLS and the upgrade together, as it is not renewed between them. The
  // loop gets a second more each time, 6000 ms against the default 5000, so that the stream's own
  // timeout fires first and reports its error.
  lowest.expires_after(o.Timeout);
  lowest.async_connect(target, [&](boost::system::error_code e) { ec = e; finished = true; });
  impl->runUntil([&] { return finished; }, o.Timeout + Millis(1000));
  if (!finished || ec) return Fail(Errorf("подключение к {}:{}: {}", o.Host, o.Port, finished ? ec.message() : "timeout"));
  // Like the terminals' own HTTP clients: a label's last segment would
  // otherwise wait for the station's delayed acknowledgement.
  lowest.socket().set_option(tcp::no_delay(true), ec);

  finished = false;
  ws.next_layer().async_handshake(asio::ssl::stream_base::client, [&](boost::system::error_code e) { ec = e; finished = true; });
  impl->runUntil([&] { return finished; }, o.Timeout + Millis(1000));
  if (!finished || ec) return Fail(Errorf("tls: {}", finished ? ec.message() : "timeout"));

  // The decorator runs while the upgrade request is built, so it has to be set before
  // async_handshake.
  ws.set_option(websocket::stream_base::decorator([o](websocket::request_type& req) {
    if (!o.Protocol.empty()) req.set(http::field::sec_websocket_protocol, o.Protocol);
    if (!o.Origin.empty()) req.set(http::field::origin, o.Origin);
  }));
  // Allows messages of up to 64 MiB; a longer one fails the read, which Read reports as a close.
  ws.read_message_max(64 << 20);
  websocket::response_type res;
  finished = false;
  ws.async_handshake(res, o.Host, o.Path, [&](boost::system::error_code e) { ec = e; finished = true; });
  impl->runUntil([&] { return finished; }, o.Timeout + Millis(1000));
  if (!finished) return Fail(Error("websocket: timeout"));
  // The station answered with something other than a switch of protocols. The status and body
  // travel as a typed error so that callers can tell a refusal from a broken connection.
  if (ec == websocket::error::upgrade_declined)
    return Fail(Error::Typed(Refused{static_cast<int>(res.result_int()), res.body()},
                             fmt::format("отказ {}: {}", res.result_int(), res.body())));
  if (ec) return Fail(Errorf("websocket: {}", ec.message()));
  // Lifts the connect deadline, which would otherwise cut off a healthy connection while it waits
  // for messages.
  lowest.expires_never();
  impl->protocol = std::string(res[http::field::sec_websocket_protocol]);
  return std::unique_ptr<Terminal>(new Terminal(std::move(impl)));
}

std::string Terminal::Protocol() const { return impl_->protocol; }

namespace {

Result<void> writeFrame(Terminal::Impl& i, const std::string& bytes, bool binary) {
  bool finished = false;
  boost::system::error_code ec;
  // Sets the kind of the next message, so it must come before the write. While the loop runs for
  // the write, a read left over from an earlier Read can also complete; its message waits for the
  // next Read.
  i.ws->binary(binary);
  i.ws->async_write(asio::buffer(bytes), [&](boost::system::error_code e, size_t) { ec = e; finished = true; });
  if (!i.runUntil([&] { return finished; }, Millis(10000))) return Fail(ErrTimeout);
  if (ec) return Fail(Error(ec.message()));
  return Ok();
}

}  // namespace

Result<void> Terminal::SendText(const std::string& text) { return writeFrame(*impl_, text, false); }
Result<void> Terminal::Send(const json::Object& m) { return writeFrame(*impl_, json::Write(m), false); }
Result<void> Terminal::SendBinary(const std::string& bytes) { return writeFrame(*impl_, bytes, true); }

Result<Incoming> Terminal::Read(Millis timeout) {
  Impl& i = *impl_;
  // A stream allows one read at a time, so a new one starts only after the last was collected.
  // Clearing the buffer at any other time would spoil a message that is still arriving.
  if (!i.reading) {
    i.reading = true;
    i.readDone = false;
    i.buf.clear();
    i.ws->async_read(i.buf, [&i](boost::system::error_code e, size_t) {
      i.readErr = e;
      i.readDone = true;
    });
  }
  if (!i.runUntil([&] { return i.readDone; }, timeout)) return Fail(ErrTimeout);
  i.reading = false;
  Incoming in;
  // The time at which the message is collected; it may have arrived earlier, during a write.
  in.At = std::chrono::steady_clock::now();
  if (i.readErr) {
    in.Closed = true;
    in.CloseCode = i.ws->reason().code;
    in.CloseReason = std::string(i.ws->reason().reason.data(), i.ws->reason().reason.size());
    // Without a close frame there is no code or reason, so the text of the network error takes
    // their place.
    if (i.readErr != websocket::error::closed && in.CloseCode == 0) in.CloseReason = i.readErr.message();
    return in;
  }
  in.Binary = i.ws->got_binary();
  in.Text = beast::buffers_to_string(i.buf.data());
  if (!in.Binary)
    if (auto v = json::Parse(in.Text); v && v->is_object()) in.Message = v->get_object();
  return in;
}

// Messages of other types are read and dropped on the way. Each Read gets only what is left of the
// total, so a stream of them cannot stretch the limit.
Result<Incoming> Terminal::Expect(const std::string& type, Millis timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (left <= Millis(0)) return Fail(ErrTimeout);
    auto in = Read(left);
    if (!in || in->Closed || in->Type() == type) return in;
  }
}

void Terminal::Close() {
  Impl& i = *impl_;
  bool finished = false;
  i.ws->async_close(websocket::close_code::normal, [&](boost::system::error_code) { finished = true; });
  i.runUntil([&] { return finished || i.readDone; }, Millis(2000));
  boost::system::error_code ignored;
  beast::get_lowest_layer(*i.ws).socket().close(ignored);
}

Result<Incoming> Hello(Terminal& t, const std::string& ticket, const std::string& pass, const std::string& name) {
  json::Object hello{{"type", "hello"}};
  if (!ticket.empty()) hello["ticket"] = ticket;
  if (!pass.empty()) hello["pass"] = pass;
  if (!name.empty()) hello["name"] = name;
  if (auto r = t.Send(hello); !r) return Fail(r.error());
  return t.Read(Millis(10000));
}

Result<std::string> FetchTicket(const std::string& cabinetURL, const std::string& deviceID, const std::string& terminalID) {
  auto url = boost::urls::parse_absolute_uri(cabinetURL);
  if (!url || url->scheme() != "http") return Fail("нужен адрес http://хост:порт симулятора кабинета");
  try {
    asio::io_context ioc;
    tcp::resolver resolver(ioc);
    beast::tcp_stream stream(ioc);
    stream.expires_after(std::chrono::seconds(10));
    // Only the host and port of the address are used: the port defaults to 80, and a path in the
    // address is ignored.
    stream.connect(resolver.resolve(std::string(url->host()), url->has_port() ? std::string(url->port()) : "80"));
    http::request<http::string_body> req{http::verb::post, "/sim/tickets", 11};
    req.set(http::field::host, url->encoded_host_and_port());
    req.set(http::field::content_type, "application/json");
    req.body() = json::Write(json::Object{{"deviceId", deviceID}, {"terminalId", terminalID}});
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(stream, buf, res);
    auto v = json::Parse(res.body());
    std::string ticket;
    if (v && v->is_object())
      if (const auto* data = v->get_object().if_contains("data"))
        (void)json::ObjectReader(*data).Field("ticket", ticket).Finish();
    // A ticket counts only with status 200 and a non-empty data.ticket in the JSON body; otherwise
    // the whole body goes into the error.
    if (res.result_int() != 200 || ticket.empty())
      return Fail(Errorf("билет не выдан: {} {}", res.result_int(), res.body()));
    return ticket;
  } catch (const std::exception& e) {
    return Fail(Errorf("билет не выдан: {}", e.what()));
  }
}

}  // namespace zm::terminalsim

// The scale link: a WebSocket through which the cabinet's page speaks its
// own protocol to a network scale; the program only relays bytes.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/signal_queue.hpp"
#include "core/waiters.hpp"
#include "scales/cabinet_links.hpp"
#include "ui/server_impl.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;

namespace zm::ui {

namespace {

constexpr auto kSendLimit = std::chrono::seconds(5);
constexpr size_t kMaxMessage = 65536;

std::string linkRefusal(const Error& e) {
  if (e.Is(scales::ErrUnknownScale)) return "Этих весов больше нет в «Зенвир Мостин». Подключите весы заново.";
  if (e.Is(scales::ErrSelfRead)) return "Вес с этих весов читает сам «Зенвир Мостин», подключите их заново.";
  return e.Text();
}

std::string notice(std::string_view type, std::string_view message = "") {
  json::Object o{{"type", type}};
  if (!message.empty()) o["message"] = message;
  return json::Write(o);
}

// One relay: the WebSocket, its one-at-a-time sending, and the outcome.
class Relay : public std::enable_shared_from_this<Relay> {
 public:
  explicit Relay(beast::tcp_stream&& s) : ws(std::move(s)) { sendTurn.Signal(); }

  // Sends one message within the limit; false when it failed.
  asio::awaitable<bool> Send(std::string data, bool binary) {
    co_await sendTurn.Wait();
    ws.binary(binary);
    asio::steady_timer limit(co_await asio::this_coro::executor, kSendLimit);
    auto write = ws.async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    auto expired = limit.async_wait(asio::as_tuple(asio::use_awaitable));
    auto r = co_await (std::move(write) || std::move(expired));
    sendTurn.Signal();
    co_return r.index() == 0 && !std::get<0>(std::get<0>(r));
  }

  asio::awaitable<void> Close(std::string_view reason) {
    co_await sendTurn.Wait();
    asio::steady_timer limit(co_await asio::this_coro::executor, kSendLimit);
    auto close = ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(4000), reason), asio::as_tuple(asio::use_awaitable));
    auto expired = limit.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await (std::move(close) || std::move(expired));
    sendTurn.Signal();
  }

  // Ends the WebSocket without the closing handshake: a page that let a send
  // run out of time is not reading, so the handshake could not finish either.
  // The page-to-scale loop's read then fails and the relay ends.
  void Drop() {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  // The first recorded outcome wins.
  void Record(std::optional<Error> err) {
    std::lock_guard lk(mu);
    if (!outcome) outcome = std::move(err);
  }

  // The scale stopped answering or a write to it failed.
  asio::awaitable<void> Lost(std::string where) {
    auto text = notice("error", scales::lostOverNetwork(where));
    co_await Send(std::move(text), false);
    co_await Close("scales lost");
  }

  websocket::stream<beast::tcp_stream> ws;
  SignalQueue sendTurn;
  std::mutex mu;
  std::optional<std::optional<Error>> outcome;
};

// Whichever way it ends, the WebSocket goes too, so a page that stopped
// reading cannot keep the scale's link.
asio::awaitable<void> scaleToPage(std::shared_ptr<Relay> relay, std::shared_ptr<scales::CabinetLink> link) {
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await link->Read(buf);
    if (!n) {
      relay->Record(n.error());
      co_await relay->Lost(link->Where());
      break;
    }
    if (*n == 0) continue;
    if (!co_await relay->Send(std::string(reinterpret_cast<const char*>(buf.data()), *n), true)) {
      relay->Record(std::nullopt);
      link->Close();
      break;
    }
  }
  relay->Drop();
}

asio::awaitable<void> pageToScale(std::shared_ptr<Relay> relay, std::shared_ptr<scales::CabinetLink> link) {
  beast::flat_buffer buf;
  for (;;) {
    buf.clear();
    auto [ec, n] = co_await relay->ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      relay->Record(std::nullopt);  // the page closed or went away
      co_return;
    }
    std::string data = beast::buffers_to_string(buf.data());
    if (relay->ws.got_binary()) {
      auto written = co_await link->Write(scales::Bytes(data.begin(), data.end()), kSendLimit);
      if (!written) {
        relay->Record(written.error());
        co_await relay->Lost(link->Where());
        co_return;
      }
      continue;
    }
    auto v = json::Parse(data);
    std::string type, name;
    if (v && json::ObjectReader(*v).Field("type", type).Field("name", name).Finish() && type == "protocol")
      link->Protocol(name);
  }
}

}  // namespace

boost::asio::awaitable<Answer> ServerImpl::scaleLink(Exchange& ex) {
  auto relay = std::make_shared<Relay>(std::move(*ex.stream));
  relay->ws.read_message_max(kMaxMessage);
  auto [aec] = co_await relay->ws.async_accept(ex.req, asio::as_tuple(asio::use_awaitable));
  if (aec) co_return std::nullopt;  // the WebSocket layer has answered

  // The link lives in the program's context, not the request's.
  auto scope = life_->Child();
  Result<std::shared_ptr<scales::CabinetLink>> opened = Fail(scales::ErrUnknownScale);
  if (deps.Links) opened = co_await deps.Links->Open(scope, queryParam(ex.req, "key"));
  if (!opened) {
    co_await relay->Send(notice("error", linkRefusal(opened.error())), false);
    co_await relay->Close("scales unavailable");
    scope->Cancel();
    co_return std::nullopt;
  }
  auto link = *opened;
  if (!co_await relay->Send(notice("open"), false)) {
    link->End(std::nullopt);
    link->Close();
    scope->Cancel();
    co_return std::nullopt;
  }
  // Nothing with a destructor is built in a statement that holds a co_await.
  auto finished = std::make_shared<Waiters>();
  auto upstream = scaleToPage(relay, link);
  auto onEnd = [finished](std::exception_ptr) { finished->Open(); };
  auto ex2 = co_await asio::this_coro::executor;
  asio::co_spawn(ex2, std::move(upstream), std::move(onEnd));
  co_await pageToScale(relay, link);
  link->Close();
  co_await finished->Wait();
  {
    std::lock_guard lk(relay->mu);
    link->End(relay->outcome.value_or(std::nullopt));
  }
  scope->Cancel();
  boost::system::error_code ignored;
  beast::get_lowest_layer(relay->ws).socket().close(ignored);
  co_return std::nullopt;
}

}  // namespace zm::ui

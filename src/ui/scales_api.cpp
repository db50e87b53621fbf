// Scales on the settings page and for the cabinet's page: the list, adding
// and checking, live readings as server-sent events, claims.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "config/config.hpp"
#include "lan/claims.hpp"
#include "net/dial.hpp"
#include "scales/cabinet_links.hpp"
#include "scales/hub.hpp"
#include "scales/registry.hpp"
#include "ui/server_impl.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace zm::ui {

namespace {

// Counted from the previous deadline, not from the last event, so a stream full of readings is
// pinged at the same pace as a silent one.
constexpr auto kPingEvery = std::chrono::seconds(15);

// Merges two sources into one list for the form: drivers, and link models marked with "link". A
// driver is offered for serial use when it lists serial modes and for network use when its TCP
// port is above 0; link models are network only, matching the check in addScale.
json::Value scaleModels() {
  json::Array out;
  for (const scales::Driver* d : scales::Drivers()) {
    json::Object m{{"id", d->ID()}, {"title", d->Title()}, {"tcpPort", d->TCPPort()},
                   {"serial", !d->SerialModes().empty()}, {"network", d->TCPPort() > 0}};
    // The hint is an extra interface that a driver may or may not implement, hence the cast; the
    // key is left out when there is no text to show.
    if (auto* h = dynamic_cast<const scales::Hinted*>(d); h && !h->FormHint().empty()) m["hint"] = h->FormHint();
    out.push_back(std::move(m));
  }
  for (const auto& lm : scales::LinkModels()) {
    // Retired models are kept out of the choice offered to the page.
    if (lm.Retired) continue;
    json::Object m{{"id", lm.ID}, {"title", lm.Title}, {"tcpPort", lm.TCPPort},
                   {"serial", false}, {"network", true}, {"link", true}};
    if (!lm.FormHint.empty()) m["hint"] = lm.FormHint;
    out.push_back(std::move(m));
  }
  return out;
}

// "host:port" for a network scale, else its port name.
std::string connection(const scales::Info& i) {
  return i.Kind == "tcp" ? net::JoinHostPort(i.Host, i.Port) : i.Serial;
}

json::Object localScale(const scales::Info& i) {
  return json::Object{{"key", i.Key}, {"name", i.Name}, {"model", i.Model}, {"connection", connection(i)}};
}

// 404 means the key leads to nothing the hub can read: no such scale, or one without a driver.
// Other errors, such as a closed hub, become 503.
int hubErrorStatus(const Error& e) {
  return e.Is(scales::ErrUnknownScale) || e.Is(scales::ErrNoDriver) ? 404 : 503;
}

}  // namespace

void ServerImpl::addScaleViews(json::Object& v) {
  json::Array list;
  json::Object links;
  for (const auto& i : deps.Scales->All()) {
    list.push_back(scales::ToJSON(i));
    // Link status is keyed by scale key and present just for scales that have a link, so the page
    // must expect a key from "scales" to be missing here.
    if (!i.Link.empty() && deps.Links) links[i.Key] = scales::ToJSON(deps.Links->Status(i.Key));
  }
  v["scales"] = std::move(list);
  v["scaleLinks"] = sortedObject(std::move(links));
  v["scaleModels"] = scaleModels();
  json::Array ports;
  for (const auto& p : deps.Scales->SerialPorts()) ports.emplace_back(p);
  v["serialPorts"] = std::move(ports);
}

// Splits the scales by who talks to them. A driver wins over a link when both are set, and a scale
// with neither appears in neither list.
void ServerImpl::addLocalScales(json::Object& o) {
  json::Array withDriver, withLink;
  for (const auto& i : deps.Scales->All()) {
    if (!i.Driver.empty()) {
      withDriver.push_back(localScale(i));
    } else if (!i.Link.empty()) {
      json::Object l = localScale(i);
      // Without the links service, or before a protocol is known, the string is empty and the
      // "protocol" key is omitted instead of being sent blank.
      std::string protocol = deps.Links ? deps.Links->Status(i.Key).Protocol : "";
      if (!protocol.empty()) l["protocol"] = protocol;
      withLink.push_back(std::move(l));
    }
  }
  o["scaleLinks"] = std::move(withLink);
  o["scales"] = std::move(withDriver);
}

// One body shape serves the three actions, so the fields are parsed before the action is looked
// at: "add" uses the scale's fields and ignores key, while "check" and "remove" use key alone.
boost::asio::awaitable<Answer> ServerImpl::scalesHandler(Exchange& ex) {
  std::string action, key;
  config::Scale s;
  auto body = jsonBody(ex);
  if (!body || !json::ObjectReader(*body)
                    .Field("action", action)
                    .Field("key", key)
                    .Field("name", s.Name)
                    .Field("driver", s.Driver)
                    .Field("kind", s.Kind)
                    .Field("host", s.Host)
                    .Field("port", s.Port)
                    .Field("serial", s.Serial)
                    .Finish())
    co_return writeError(400, "неверный запрос");
  if (action == "add") co_return addScale(std::move(s));
  if (action == "check") {
    // The time limit hangs on the request's scope and covers this one check. The scope is
    // cancelled before the result is examined, so success and failure both pass through the same
    // cleanup.
    auto scope = ex.scope->WithTimeout(co_await asio::this_coro::executor, std::chrono::seconds(10));
    auto checked = co_await deps.Scales->Check(scope, key);
    scope->Cancel();
    if (!checked) co_return writeError(502, checked.error().Text());
    co_return writeMap(json::Object{{"ok", true}});
  }
  if (action == "remove") {
    // The configuration entry goes first, then the open session and link, then the save. A failed
    // save answers 500 without undoing the two steps before it.
    deps.Config->RemoveScale(key);
    dropScale(key);
    if (auto r = deps.Config->Save(); !r) co_return writeError(500, r.error().Text());
    co_return writeMap(json::Object{{"ok", true}});
  }
  co_return writeError(400, "неизвестное действие");
}

// The chosen model is looked up among drivers first, then among link models, and supplies the
// default port. An unknown model is refused before the configuration is touched.
Answer ServerImpl::addScale(config::Scale s) {
  int defaultPort = 0;
  if (const scales::Driver* d = scales::FindDriver(s.Driver)) {
    defaultPort = d->TCPPort();
  } else if (const scales::LinkModel* m = scales::FindLinkModel(s.Driver)) {
    if (s.Kind != "tcp") return writeError(400, "эти весы подключаются к Мостину только по сети");
    defaultPort = m->TCPPort;
  } else {
    return writeError(400, "не выбрана модель весов");
  }
  // A network scale sent with port 0 or a negative one takes the model's port; 4001 given
  // explicitly stays 4001. Serial scales keep what they came with.
  if (s.Kind == "tcp" && s.Port <= 0) s.Port = defaultPort;
  auto added = deps.Config->AddScale(std::move(s));
  if (!added) return writeError(400, added.error().Text());
  // Anything still open under this key is dropped, so no session carries on with settings from
  // before the add.
  dropScale(added->Key);
  if (auto found = deps.Scales->Find(added->Key)) deps.Logger->Printf("добавлены весы {}", scales::Describe(*found));
  if (auto r = deps.Config->Save(); !r) return writeError(500, r.error().Text());
  return writeMap(json::Object{{"ok", true}});
}

// Callers need not know whether the scale is read by the hub or relayed over a link: both are
// told, and either service may be absent.
void ServerImpl::dropScale(const std::string& key) {
  if (deps.Hub) deps.Hub->Drop(key);
  if (deps.Links) deps.Links->Drop(key);
}

// Subscribing comes before the response header, because a refusal can still be sent as an ordinary
// error then. Once the header is out, the function can only end the stream, and it returns nullopt
// since there is no answer left to write.
boost::asio::awaitable<Answer> ServerImpl::scaleStream(Exchange& ex) {
  if (!deps.Hub) co_return writeError(503, scales::ErrHubClosed.Text());
  auto sub = deps.Hub->Subscribe(queryParam(ex.req, "key"));
  if (!sub) co_return writeError(hubErrorStatus(sub.error()), sub.error().Text());
  // Whatever way the stream ends, the hub learns this subscriber left.
  struct Leave {
    std::function<void()> fn;
    // Runs on each co_return below, and also when the coroutine is destroyed while suspended,
    // which a plain call at the end of the function would miss.
    ~Leave() {
      if (fn) fn();
    }
  } leave{sub->Unsubscribe};

  http::response<http::empty_body> head{http::status::ok, 11};
  head.set(http::field::content_type, "text/event-stream; charset=utf-8");
  head.set(http::field::cache_control, "no-store");
  ex.Decorate(head);
  // The length is unknown in advance, so the body goes out in chunks. The serializer writes just
  // the header, and the send lambda frames the chunks by hand.
  head.chunked(true);
  http::response_serializer<http::empty_body> sr{head};
  auto& stream = *ex.stream;
  auto [hec, hn] = co_await http::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return std::nullopt;
  // The text is taken by value so that the coroutine owns the bytes while the write is pending.
  // "retry: 1000\n\n" is 13 bytes and leaves as a chunk of size d in hex.
  auto send = [&stream](std::string text) -> asio::awaitable<bool> {
    auto [ec, n] = co_await asio::async_write(stream, http::make_chunk(asio::buffer(text)), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  };
  // Tells the browser's EventSource to wait 1000 ms before reconnecting; the blank line ends the
  // block.
  if (!co_await send("retry: 1000\n\n")) co_return std::nullopt;

  auto events = sub->Events;
  // The deadline lives outside the loop. A fresh 15 s wait on each pass would be pushed back by
  // every reading and might never fire.
  auto nextPing = std::chrono::steady_clock::now() + kPingEvery;
  char scratch[256];
  for (;;) {
    asio::steady_timer ticker(co_await asio::this_coro::executor, nextPing);
    auto event = events->Receive();
    auto tick = ticker.async_wait(asio::as_tuple(asio::use_awaitable));
    // Reading from the page tells when it went away.
    auto gone = stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    auto stopped = ex.scope->Done();
    // The first of the four to finish wins and the others are cancelled, which is why they are
    // built anew on each pass. The index follows the order written here: event, tick, page, scope.
    // Reordering the operands means renumbering the branches.
    auto r = co_await (std::move(event) || std::move(tick) || std::move(gone) || std::move(stopped));
    if (r.index() == 0) {
      scales::EventPtr e = std::get<0>(r);
      if (!e) break;  // the hub ended the session
      if (!co_await send("data: " + json::Write(scales::ToJSON(*e)) + "\n\n")) break;
    } else if (r.index() == 1) {
      // Advancing the old deadline keeps the pings at 15, 30, 45 s from the start even when one is
      // handled a little late.
      nextPing += kPingEvery;
      // A line starting with a colon is a comment in server-sent events, so the page sees no
      // message, yet the write shows whether the connection still works.
      if (!co_await send(": ping\n\n")) break;
    } else if (r.index() == 2) {
      auto [ec, n] = std::get<2>(r);
      if (ec) break;  // the page went away; anything it sends is ignored
    } else {
      break;
    }
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  co_return std::nullopt;
}

boost::asio::awaitable<Answer> ServerImpl::scaleClaim(Exchange& ex) {
  if (!deps.ScaleClaims) co_return writeError(503, "замок весов недоступен");
  std::string key, id, by;
  bool take = false, release = false;
  auto body = jsonBody(ex);
  if (!body || !json::ObjectReader(*body)
                    .Field("key", key)
                    .Field("take", take)
                    .Field("release", release)
                    .Field("id", id)
                    .Field("by", by)
                    .Finish() ||
      key.empty() || id.empty())
    co_return writeError(400, "нужны весы и номер станции");
  // The prefix keeps station ids apart from other kinds of holder: id "7" becomes "cabinet:7".
  // Claim and release must build the same string, or a release would not match its claim.
  std::string holder = "cabinet:" + id;
  // Handled before the key is looked up, so a station can let go of a scale that has since been
  // removed from the configuration. Release also wins if take is set as well.
  if (release) {
    deps.ScaleClaims->Release(key, holder);
    co_return writeMap(json::Object{{"granted", false}});
  }
  // Only this computer's own scales, as for terminals: a page cannot fill the
  // table with made-up keys.
  if (!deps.Config->ScaleByKey(key)) co_return writeError(404, scales::ErrUnknownScale.Text());
  auto outcome = deps.ScaleClaims->Claim(key, holder, by.empty() ? "Станция на компьютере" : by, take, nullptr);
  if (outcome.granted) co_return writeMap(json::Object{{"granted", true}});
  // Being refused is a normal outcome, not an error: the page gets the present holder to show.
  co_return writeMap(json::Object{{"granted", false}, {"takenBy", outcome.holder}});
}

void ServerImpl::addScaleRoutes() {
  // One handler serves two routes that differ only in the access wrapper around it.
  auto stream = [this](Exchange& ex) { return scaleStream(ex); };
  routes_["/api/scales"] = {protect([this](Exchange& ex) { return scalesHandler(ex); })};
  routes_["/api/scales/stream"] = {authorizedOnly(stream)};
  routes_["/local/v1/scales/stream"] = {local(stream)};
  routes_["/local/v1/scales/link"] = {local([this](Exchange& ex) { return scaleLink(ex); })};
  routes_["/local/v1/scales/claim"] = localPost([this](Exchange& ex) { return scaleClaim(ex); }, 4096);
}

}  // namespace zm::ui

/*
 * Hands out one network link per scale at a time and keeps the state of each scale for display.
 * Open looks up the scale, claims its key in the active map, then dials and attaches the socket;
 * since the claim comes before the dial, a second caller waits on the first link's done signal
 * instead of connecting too. End closes the socket and releases the claim, which lets the waiting
 * caller try again. One mutex in the shared State guards both maps.
 */
#include "scales/cabinet_links.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/waiters.hpp"
#include "net/dial.hpp"
#include "scales/deadline.hpp"
#include "scales/protocols.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace zm::scales {

json::Object ToJSON(const LinkStatus& s) {
  json::Object o;
  o["state"] = s.State;
  if (!s.Error.empty()) o["error"] = s.Error;
  if (!s.Protocol.empty()) o["protocol"] = s.Protocol;
  return o;
}

asio::awaitable<Result<tcp::socket>> dialScales(ScopePtr ctx, std::string host, int port) {
  return net::Dial(std::move(host), port, 3s, std::move(ctx));
}

namespace {

// A refused connection means the host answered, so the user gets the model's hint about the closed
// port; other failures get the general text about address, port and power.
std::string explainLink(const std::string& where, const Error& err, const LinkModel& model) {
  if (err.Is(net::ErrConnRefused))
    return fmt::format("Весы {} не принимают подключение: {}", where, model.ClosedPortHint);
  return fmt::format("Весы {} не отвечают по сети: проверьте адрес, порт и что весы включены.", where);
}

// Cuts by code points, not bytes, so a Cyrillic letter is never split: for n = 1, "Вес" gives the
// two bytes of "В".
std::string firstRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t runes = 0; i < s.size() && runes < n; ++runes) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(s.substr(0, i));
}

}  // namespace

struct Links::State {
  LinksOptions o;
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<CabinetLink>> active;
  std::map<std::string, LinkStatus> status;

  explicit State(LinksOptions opts) : o(std::move(opts)) {}

  template <class... A>
  void log(fmt::format_string<A...> f, A&&... args) {
    if (o.logger) o.logger->Printf(f, std::forward<A>(args)...);
  }

  // Call with mu held. Comparing the pointer as well as the key tells this link from a later one
  // that took over the same scale.
  bool isActive(const CabinetLink* link) const {
    auto it = active.find(link->key_);
    return it != active.end() && it->second.get() == link;
  }

  // Only the active link of a key changes its status; the done signal is
  // given in every case so a waiting claim can go on.
  void release(const CabinetLink* link, std::string state, std::string error) {
    {
      std::lock_guard lk(mu);
      if (isActive(link)) {
        // This drops the map's reference, and link is used again below, so the caller must hold
        // one of its own.
        active.erase(link->key_);
        LinkStatus& s = status[link->key_];
        s = LinkStatus{std::move(state), std::move(error), s.Protocol};
      }
    }
    link->done_->Open();
  }

  // Takes the scale for link, waiting up to busyWait for another tab's link to end.
  static asio::awaitable<Result<void>> claim(std::shared_ptr<State> st, ScopePtr ctx,
                                             std::shared_ptr<CabinetLink> link) {
    // The deadline is fixed once, before the loop, so losing the scale to another waiter does not
    // restart the wait.
    SteadyTime deadline = st->o.now() + st->o.busyWait;
    for (;;) {
      std::shared_ptr<Waiters> otherDone;
      {
        std::lock_guard lk(st->mu);
        auto it = st->active.find(link->key_);
        if (it == st->active.end()) {
          st->active.emplace(link->key_, link);
          LinkStatus& s = st->status[link->key_];
          s = LinkStatus{"active", "", s.Protocol};
          co_return Ok();
        }
        // Copied under the lock, because the other link may leave the map and be destroyed while
        // this coroutine waits without the lock.
        otherDone = it->second->done_;
      }
      Duration left = std::max(Duration::zero(), Duration(deadline - st->o.now()));
      auto ended = otherDone->Wait();
      auto timer = st->o.sleep(ctx, left);
      auto r = co_await (std::move(ended) || std::move(timer));
      // The signal does not pass the scale on: another waiter may have claimed it first, so the
      // map is checked again.
      if (r.index() == 0) continue;
      // A sleep that ran its full time means the scale is still taken; a failed one means the
      // scope ended, and its cause is reported.
      if (std::get<1>(r)) co_return Fail(ErrScaleBusy);
      co_return Fail(ctx->Cause().value_or(ErrCanceled));
    }
  }
};

Links::Links(LinksOptions o) : s_(std::make_shared<State>(std::move(o))) {}

asio::awaitable<Result<std::shared_ptr<CabinetLink>>> Links::Open(ScopePtr ctx, std::string key) {
  auto st = s_;
  auto scale = st->o.cfg->ScaleByKey(key);
  if (!scale) co_return Fail(ErrUnknownScale);
  const LinkModel* model = FindLinkModel(scale->Driver);
  if (!model || scale->Kind != "tcp") co_return Fail(ErrSelfRead);
  auto link = std::make_shared<CabinetLink>(st, key, net::JoinHostPort(scale->Host, scale->Port));

  if (auto c = co_await State::claim(st, ctx, link); !c) co_return Fail(c.error());

  auto conn = co_await st->o.dial(ctx, scale->Host, scale->Port);
  if (!conn) {
    std::string message = explainLink(link->Where(), conn.error(), *model);
    // The claim was made before dialing, so a failed dial must give it back or the scale would
    // stay busy.
    st->release(link.get(), "offline", message);
    st->log("весы {} · {}: {}", scale->Name, link->Where(), message);
    co_return Fail(Error(message, {conn.error()}));
  }
  auto sock = std::make_shared<tcp::socket>(std::move(*conn));
  bool attached = false;
  {
    std::lock_guard lk(st->mu);
    // Drop may have removed the claim during the dial, when there was no socket for it to close;
    // Open then closes the new one itself. Where both mutexes are needed, the State's is taken
    // before the link's.
    if (st->isActive(link.get())) {
      std::lock_guard lk2(link->mu_);
      link->conn_ = sock;
      attached = true;
    }
  }
  if (!attached) {
    boost::system::error_code ec;
    sock->close(ec);
    link->done_->Open();
    co_return Fail(ErrUnknownScale);
  }
  st->log("кабинет подключился к весам {} · {}", scale->Name, link->Where());
  co_return link;
}

LinkStatus Links::Status(const std::string& key) const {
  std::lock_guard lk(s_->mu);
  auto it = s_->status.find(key);
  return it == s_->status.end() ? LinkStatus{} : it->second;
}

void Links::Drop(const std::string& key) {
  std::shared_ptr<CabinetLink> link;
  {
    std::lock_guard lk(s_->mu);
    if (auto it = s_->active.find(key); it != s_->active.end()) {
      link = it->second;
      // Removed before the connection is closed, so when the relay then calls End, release finds
      // the link inactive and does not bring the erased status back.
      s_->active.erase(it);
    }
    s_->status.erase(key);
  }
  if (link) link->Close();
}

CabinetLink::CabinetLink(std::weak_ptr<Links::State> links, std::string key, std::string where)
    : links_(std::move(links)), key_(std::move(key)), where_(std::move(where)), done_(std::make_shared<Waiters>()) {}

CabinetLink::~CabinetLink() { Close(); }

std::shared_ptr<tcp::socket> CabinetLink::conn() const {
  std::lock_guard lk(mu_);
  return conn_;
}

void CabinetLink::Close() {
  auto s = conn();
  if (!s) return;
  // Socket calls must run on the socket's own executor, and the handler's copy of the pointer
  // keeps the socket alive until then. Errors are ignored, so closing twice does no harm.
  asio::dispatch(s->get_executor(), [s] {
    boost::system::error_code ec;
    s->shutdown(tcp::socket::shutdown_both, ec);
    s->close(ec);
  });
}

asio::awaitable<Result<size_t>> CabinetLink::Read(std::span<uint8_t> buf) {
  auto s = conn();
  if (!s) co_return Fail(net::IOError("read", where_, asio::error::bad_descriptor));
  auto [ec, n] = co_await s->async_read_some(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Fail(net::IOError("read", where_, ec));
  co_return n;
}

asio::awaitable<Result<void>> CabinetLink::Write(Bytes data, Duration timeout) {
  auto s = conn();
  if (!s) co_return Fail(net::IOError("write", where_, asio::error::bad_descriptor));
  // data belongs to this coroutine's frame, so the buffer stays valid until the write ends. After
  // a timeout, part of it may already have been sent.
  auto op = withDeadline(timeout, [&](auto token) { return asio::async_write(*s, asio::buffer(data), token); });
  Timed r = co_await std::move(op);
  if (r.expired) co_return Fail(net::IOError("write", where_, asio::error::timed_out));
  if (r.ec) co_return Fail(net::IOError("write", where_, r.ec));
  co_return Ok();
}

void CabinetLink::End(std::optional<Error> err) {
  Close();
  auto links = links_.lock();
  if (!links) return;
  if (err) {
    links->log("весы {} перестали отвечать кабинету: {}", where_, *err);
    links->release(this, "offline", lostOverNetwork(where_));
    return;
  }
  links->log("кабинет отключился от весов {}", where_);
  links->release(this, "idle", "");
}

void CabinetLink::Protocol(std::string_view name) {
  std::string p = firstRunes(trimBlanks(name), 40);
  auto links = links_.lock();
  if (!links) return;
  std::lock_guard lk(links->mu);
  // A name arriving after the link lost its claim is ignored, so it cannot create or change
  // another link's status.
  if (links->isActive(this)) links->status[key_].Protocol = std::move(p);
}

}  // namespace zm::scales

/*
 * Polls scales in background tasks and passes what they report to the subscribers' one-slot
 * channels. Subscribe joins the running session for a key or creates one and spawns run, which
 * loops through connect, poll and a growing pause until the session's scope ends. Events go
 * through publish, which keeps the newest one for late joiners and puts it into the open channels.
 * When the last subscriber leaves, linger waits a while and then ends the session unless somebody
 * came back. The map of sessions and their subscriber lists are shared between tasks and callers,
 * so they are touched with State::mu held.
 */
#include "scales/hub.hpp"

#include <algorithm>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "core/waiters.hpp"

namespace asio = boost::asio;

namespace zm::scales {

// Empty error and about and a missing reading are left out of the object rather than written as
// blanks; state is written in every case.
json::Object ToJSON(const Event& e) {
  json::Object o;
  o["state"] = e.State;
  if (!e.Error.empty()) o["error"] = e.Error;
  if (!e.About.empty()) o["about"] = e.About;
  if (e.Reading) o["reading"] = ToJSON(*e.Reading);
  return o;
}

EventChannel::EventChannel() : ready_(std::make_shared<Waiters>()) {}

// The slot is tried before closed_ is looked at, so an event already waiting when the channel
// closes is still handed out ahead of the null.
asio::awaitable<EventPtr> EventChannel::Receive() {
  auto ready = ready_;
  for (;;) {
    if (EventPtr e = TryReceive()) co_return e;
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return nullptr;
    }
    // A wake-up may be left over from an event already taken; look again.
    co_await ready->Wait();
  }
}

EventPtr EventChannel::TryReceive() {
  std::lock_guard lk(mu_);
  // Taking the event empties the slot, so the same event is not handed out twice.
  return std::exchange(slot_, nullptr);
}

// An unread event is overwritten, so a slow reader skips to the newest instead of falling behind.
// The wake-up is given after unlocking, so the woken reader does not run into a held mu_.
void EventChannel::Put(EventPtr e) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    slot_ = std::move(e);
  }
  ready_->Give();
}

// The slot is left as it is, so the reader can still take the last event. Put after this is
// ignored.
void EventChannel::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  ready_->Open();
}

asio::awaitable<bool> sleepFor(ScopePtr scope, Duration d) {
  // Without this check a scope that ended earlier would still cost a timer.
  if (scope->IsCancelled()) co_return false;
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, std::chrono::duration_cast<asio::steady_timer::duration>(d));
  // Cancelling is posted to this coroutine's executor (a strand), so it runs
  // after the wait below has started.
  auto stop = scope->OnCancel([ex, weak = std::weak_ptr(timer)] {
    asio::post(ex, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  });
  auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  // The timer may run out just before the posted cancel reaches it, with no error in ec, so the
  // scope is asked again.
  co_return !ec && !scope->IsCancelled();
}

// Picks the first sentence that fits, from the most specific cause to the general one. A LinkError
// with a reason not listed here falls through to the "does not answer" sentences at the end.
std::string explain(const Error& err, const config::Scale& s) {
  std::string at = place(s);
  if (const LinkError* l = err.As<LinkError>()) {
    if (l->Reason == "busy") return fmt::format("Порт {} занят другой программой. Закройте её и попробуйте снова.", s.Serial);
    if (l->Reason == "missing") return fmt::format("Порт {} не найден: проверьте кабель и драйвер порта.", s.Serial);
    if (l->Reason == "refused")
      return fmt::format("Весы {} не отвечают по сети: проверьте адрес, порт и что весы включены.", at);
  }
  if (err.Is(ErrWrongUnit)) return "Весы передают вес не в килограммах. Переключите единицу веса в настройках весов.";
  if (err.Is(ErrGarbled)) return fmt::format("Весы {} отвечают неразборчиво: проверьте, что выбрана верная модель.", at);
  if (const RefusedError* r = err.As<RefusedError>())
    return fmt::format("Весы {} ответили ошибкой {}.", at, r->Text.empty() ? std::to_string(r->Code) : r->Text);
  if (s.Kind == "tcp") return fmt::format("Весы {} не отвечают: проверьте, что они включены и выбрана верная модель.", at);
  return fmt::format("Весы {} не отвечают: проверьте, что они включены, кабель подключён и выбрана верная модель.", at);
}

// Counts as a loss: no answer, a refused connection, or an error of none of the known types. Busy
// or missing ports, a wrong unit, garbled answers and refusals keep the message from explain,
// because that one tells the user what to change.
std::string explainLoss(const Error& err, const std::string& message, const config::Scale& s) {
  const LinkError* l = err.As<LinkError>();
  bool lost = err.Is(ErrNoAnswer) || (l && l->Reason == "refused") ||
              (!l && !err.Is(ErrWrongUnit) && !err.Is(ErrGarbled) && !err.As<RefusedError>());
  if (!lost) return message;
  if (s.Kind == "tcp") return lostOverNetwork(place(s));
  return fmt::format("Весы {} перестали отвечать: проверьте, что они включены и кабель подключён.", place(s));
}

namespace {

// subs, last and idle belong to State::mu. The scope outlives the map entry: tasks still unwinding
// hold the session and see through it that they must stop.
struct HubSession {
  std::string key;
  ScopePtr scope = Scope::Make();
  std::map<uint64_t, std::shared_ptr<EventChannel>> subs;
  EventPtr last;
  ScopePtr idle;  // the pending linger, if any
};
using SessionPtr = std::shared_ptr<HubSession>;

// A greeted scale; the mode travels along so that run can remember the line settings that worked.
struct Connected {
  std::shared_ptr<Link> link;
  std::unique_ptr<Session> session;
  SerialMode mode;
};

// Modes whose text equals the remembered line first, then the rest in order.
std::vector<SerialMode> orderModes(std::vector<SerialMode> modes, const std::string& line) {
  // A stable partition keeps the driver's order for the rest: modes A, B, C with C remembered
  // become C, A, B. A line that matches nothing leaves the order unchanged.
  std::stable_partition(modes.begin(), modes.end(), [&](const SerialMode& m) { return m.Text() == line; });
  return modes;
}

}  // namespace

struct Hub::State : std::enable_shared_from_this<Hub::State> {
  HubOptions o;
  asio::any_io_executor ex;
  // Guards sessions, nextID, closed and the mutable parts of the sessions. It is taken before a
  // channel's own mutex, as publish and end do, and is not recursive: a cancel callback that
  // locked it could deadlock if run inside end.
  std::mutex mu;
  std::map<std::string, SessionPtr> sessions;
  uint64_t nextID = 0;
  bool closed = false;

  State(HubOptions opts, asio::any_io_executor e) : o(std::move(opts)), ex(std::move(e)) {}

  // Tasks keep the state alive until their completion is logged.
  void spawn(asio::awaitable<void> task, std::string name) {
    // A strand per task keeps the steps of one coroutine from overlapping, but different tasks may
    // run in parallel, which is why shared state needs mu.
    asio::co_spawn(asio::make_strand(ex), std::move(task),
                   [self = shared_from_this(), name = std::move(name)](std::exception_ptr e) {
                     if (!e || !self->o.logger) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& x) {
                       self->o.logger->Printf("задача «{}» прервана: {}", name, x.what());
                     } catch (...) {
                       self->o.logger->Printf("задача «{}» прервана неизвестной ошибкой", name);
                     }
                   });
  }

  // Call with mu held. Compares the pointer and not just the key: after Drop and a new Subscribe
  // the key leads to another session, and tasks of the old one must not touch it.
  bool current(const SessionPtr& s) const {
    auto it = sessions.find(s->key);
    return it != sessions.end() && it->second == s;
  }

  // With mu held. By value: erasing from sessions may drop the caller's reference.
  void end(SessionPtr s) {
    if (current(s)) sessions.erase(s->key);
    s->scope->Cancel();
    if (s->idle) s->idle->Cancel();
    s->idle.reset();
    for (auto& [id, ch] : s->subs) ch->Close();
    // With the list empty, an Unsubscribe called later finds no id to erase and returns without
    // starting a linger.
    s->subs.clear();
  }

  // Subscribers share one immutable event. An event from a session that has ended is dropped, so
  // an old task cannot speak for its successor.
  void publish(const SessionPtr& s, Event ev) {
    auto e = std::make_shared<const Event>(std::move(ev));
    std::lock_guard lk(mu);
    if (!current(s)) return;
    s->last = e;
    for (auto& [id, ch] : s->subs) ch->Put(e);
  }

  void unsubscribe(const SessionPtr& s, uint64_t id) {
    ScopePtr idle;
    {
      std::lock_guard lk(mu);
      // Goes on only for the last subscriber of a live session. A second call erases nothing and
      // stops here.
      if (!s->subs.erase(id) || !s->subs.empty() || !current(s)) return;
      if (s->idle) s->idle->Cancel();
      // The local copy is what this linger is known by; s->idle may be replaced as soon as mu is
      // released.
      idle = s->idle = Scope::Make();
    }
    spawn(linger(shared_from_this(), s, idle), "весы: ожидание " + s->key);
  }

  static asio::awaitable<void> linger(std::shared_ptr<State> self, SessionPtr s, ScopePtr idle) {
    if (!co_await self->o.sleep(idle, self->o.linger)) co_return;
    std::lock_guard lk(self->mu);
    // A consumer may return between the end of the sleep and the lock, so all is checked again. A
    // different idle scope means a newer linger is in charge: with 3 s, leaving at 0, returning at
    // 2 and leaving at 4 ends the session at 7.
    if (s->idle == idle && s->subs.empty() && self->current(s)) self->end(s);
  }

  // Saves when the configuration accepted the line; a failed save is logged and polling goes on.
  void remember(config::Scale& scale) {
    if (!o.cfg->SetScaleLine(scale.Key, scale.Line)) return;
    if (auto r = o.cfg->Save(); !r && o.logger)
      o.logger->Printf("весы {}: не удалось сохранить параметры порта: {}", describeScale(scale), r.error());
  }

  static asio::awaitable<Result<Connected>> greet(std::shared_ptr<State> self, ScopePtr scope, const Driver* d,
                                                  config::Scale scale, SerialMode mode, Duration timeout) {
    auto opened = co_await self->o.open(scope, scale, mode);
    if (!opened) co_return Fail(opened.error());
    std::shared_ptr<Link> link = *opened;
    // Closing the link is what interrupts a greeting when the session ends.
    auto closer = scope->OnCancel([link] { (void)link->Close(); });
    auto session = co_await d->Open(link, timeout);
    // A silent serial port gets the greeting a second time on the same link before the mode is
    // given up. A silent TCP scale is left to the pause and retry in run.
    if (!session && session.error().Is(ErrNoAnswer) && scale.Kind != "tcp") session = co_await d->Open(link, timeout);
    if (!session) {
      (void)link->Close();
      co_return Fail(session.error());
    }
    co_return Connected{link, std::move(*session), mode};
  }

  static asio::awaitable<Result<Connected>> connect(std::shared_ptr<State> self, ScopePtr scope, const Driver* d,
                                                    config::Scale scale) {
    if (scale.Kind == "tcp") {
      SerialMode none;
      auto c = co_await greet(self, scope, d, scale, none, self->o.greetTCP);
      co_return c;
    }
    // What is reported if no mode works. One garbled answer outweighs silence at the other speeds,
    // because it shows that something is connected and leads the user to check the model.
    Error result = ErrNoAnswer;
    for (const SerialMode& mode : orderModes(d->SerialModes(), scale.Line)) {
      // A session may end between two modes; the next one must not open the port again.
      if (scope->IsCancelled()) co_return Fail(scope->Cause().value_or(ErrCanceled));
      auto c = co_await greet(self, scope, d, scale, mode, self->o.greetSerial);
      if (c) co_return c;
      // A port that cannot be opened fails the same way at every speed.
      if (!passing(c.error())) co_return c;
      if (c.error().Is(ErrGarbled)) result = c.error();
    }
    co_return Fail(result);
  }

  // Returns only with an error: the one that broke the connection, or the scope's cause.
  static asio::awaitable<Error> poll(std::shared_ptr<State> self, SessionPtr s, std::unique_ptr<Session> session) {
    std::string about = session->Describe();
    // Counts passing failures in a row: two are tolerated without an event, the third ends the
    // polling, and a good reading starts the count over.
    int failures = 0;
    for (;;) {
      SteadyTime start = self->o.now();
      auto r = co_await session->Weigh();
      if (r) {
        self->publish(s, Event{"online", "", about, *r});
        failures = 0;
      } else if (!passing(r.error()) || ++failures > 2) {
        co_return r.error();
      }
      // The period runs from the start of the reading: with 100 ms, a reading that took 30 ms is
      // followed by 70 ms of sleep, one that took 140 ms by none.
      Duration wait = std::max(Duration::zero(), Duration(start + self->o.period - self->o.now()));
      if (!co_await self->o.sleep(s->scope, wait)) co_return s->scope->Cause().value_or(ErrCanceled);
    }
  }

  static asio::awaitable<void> run(std::shared_ptr<State> self, SessionPtr s, const Driver* d, config::Scale scale) {
    self->publish(s, Event{"connecting"});
    size_t attempt = 0;
    bool wasOnline = false;
    std::string logged;
    while (!s->scope->IsCancelled()) {
      auto c = co_await connect(self, s->scope, d, scale);
      std::optional<Error> err;
      if (c) {
        // Writes the configuration only when the working line changed. The local copy is updated
        // too, so the next reconnect starts with this mode.
        if (scale.Kind != "tcp" && c->mode.Text() != scale.Line) {
          scale.Line = c->mode.Text();
          self->remember(scale);
        }
        std::string about = c->session->Describe();
        self->log("весы {} на связи{}", describeScale(scale), about.empty() ? "" : ": " + about);
        auto link = c->link;
        // Closing the link from the scope breaks off a reading in progress, so ending the session
        // need not wait for its timeout.
        auto closer = s->scope->OnCancel([link] { (void)link->Close(); });
        err = co_await poll(self, s, std::move(c->session));
        closer.Release();
        (void)link->Close();
        // With the default delays a lost scale is retried after 1 s, then 2 s, then every 5 s;
        // having been online starts the row again.
        attempt = 0;
        wasOnline = true;
        logged.clear();
      } else {
        err = c.error();
      }
      // An ended session is no failure of the scale, so nothing is logged or published for it.
      if (s->scope->IsCancelled()) break;
      std::string message = explain(*err, scale);
      if (wasOnline) message = explainLoss(*err, message, scale);
      // The same sentence is logged once, not at every retry, until it changes or the scale has
      // been online again.
      if (message != logged) {
        self->log("весы {}: {} ({})", describeScale(scale), message, *err);
        logged = message;
      }
      self->publish(s, Event{"offline", message});
      const auto& delays = self->o.delays;
      Duration delay = delays.empty() ? Duration::zero() : delays[std::min(attempt, delays.size() - 1)];
      if (!co_await self->o.sleep(s->scope, delay)) break;
      ++attempt;
    }
  }

  template <class... A>
  void log(fmt::format_string<A...> f, A&&... args) {
    if (o.logger) o.logger->Printf(f, std::forward<A>(args)...);
  }
};

Hub::Hub(HubOptions o, asio::any_io_executor ex) : s_(std::make_shared<State>(std::move(o), std::move(ex))) {}

// Does not wait for the tasks: they hold the State themselves and finish after the Hub is gone.
Hub::~Hub() { Close(); }

Result<Subscription> Hub::Subscribe(const std::string& key) {
  // These settings are copied into the polling task. Later changes take effect with a new session,
  // hence Drop.
  auto scale = s_->o.cfg->ScaleByKey(key);
  if (!scale) return Fail(ErrUnknownScale);
  const Driver* driver = FindDriver(scale->Driver);
  if (!driver) return Fail(ErrNoDriver);

  SessionPtr s;
  bool started = false;
  auto ch = std::make_shared<EventChannel>();
  uint64_t id = 0;
  {
    std::lock_guard lk(s_->mu);
    if (s_->closed) return Fail(ErrHubClosed);
    auto it = s_->sessions.find(key);
    // Sixteen subscribers fit; the seventeenth is refused.
    if (it != s_->sessions.end() && it->second->subs.size() > 15) return Fail(ErrTooManySubscribers);
    if (it == s_->sessions.end()) {
      s = std::make_shared<HubSession>();
      s->key = key;
      s_->sessions.emplace(key, s);
      started = true;
    } else {
      s = it->second;
    }
    // The returning consumer takes over the session that was about to end, without a new
    // connection.
    if (s->idle) {
      s->idle->Cancel();
      s->idle.reset();
    }
    id = ++s_->nextID;
    s->subs.emplace(id, ch);
    // A late joiner sees the present state at once instead of waiting for the next event.
    if (s->last) ch->Put(s->last);
  }
  // Just the call that created the session starts its task, so a session has one conversation with
  // the scale.
  if (started) s_->spawn(State::run(s_, s, driver, *scale), "весы " + key);
  // A forgotten subscription must not keep the State alive, and unsubscribing after the hub is
  // gone does nothing.
  std::weak_ptr<State> weak = s_;
  return Subscription{ch, [weak, s, id] {
                        if (auto st = weak.lock()) st->unsubscribe(s, id);
                      }};
}

void Hub::Drop(const std::string& key) {
  std::lock_guard lk(s_->mu);
  auto it = s_->sessions.find(key);
  if (it != s_->sessions.end()) s_->end(it->second);
}

void Hub::Close() {
  std::lock_guard lk(s_->mu);
  // Set under the same lock that empties the map, so no Subscribe can slip a session in behind the
  // loop.
  s_->closed = true;
  while (!s_->sessions.empty()) s_->end(s_->sessions.begin()->second);
}

}  // namespace zm::scales

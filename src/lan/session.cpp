// One connected terminal: hello, then its messages, one writer that owns the
// socket's writes and pings, one printer working the jobs in order, and a
// forwarder per watched scale.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include "core/random.hpp"
#include "lan/station_impl.hpp"
#include "net/dial.hpp"
#include "platform/system_error.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using SteadyClock = std::chrono::steady_clock;

namespace zm::lan {

namespace {

// Limits one read, from the end of the websocket handshake to the first message. Hello stops the
// clock before it asks the gate or the printers, so their time does not count.
constexpr auto kHelloWait = std::chrono::seconds(5);
constexpr auto kWriteWait = std::chrono::seconds(5);
constexpr auto kPingEvery = std::chrono::seconds(15);
// Must stay shorter than kPingEvery. The writer then settles one ping before it sends the next,
// which resets pongSeen_ and pongBy.
constexpr auto kPongWait = std::chrono::seconds(5);
constexpr auto kCloseWait = std::chrono::seconds(2);

// Drops the connection when an operation is not over in time: a peer that
// stops reading or answering cannot hold a write, a read or a close forever.
// Another way to end it may be given; it runs on the socket's strand.
class Deadline {
 public:
  // Closing the TCP socket underneath makes the pending websocket operation complete with an
  // error, and that is what lets the waiting coroutine go on.
  Deadline(WebSocket& ws, Duration d) : Deadline(ws, d, [sock = &beast::get_lowest_layer(ws).socket()] {
    boost::system::error_code ignored;
    sock->close(ignored);
  }) {}
  // The flags are shared with the timer's handler because it can run after this object is gone.
  // Cancelling cannot recall a handler that is already queued with success; over_ then keeps it
  // from ending a connection whose operation finished in time.
  Deadline(WebSocket& ws, Duration d, std::function<void()> end)
      : timer_(std::make_shared<asio::steady_timer>(ws.get_executor(),
                                                    std::chrono::duration_cast<SteadyClock::duration>(d))),
        over_(std::make_shared<bool>(false)),
        fired_(std::make_shared<bool>(false)) {
    timer_->async_wait([over = over_, fired = fired_, end = std::move(end)](boost::system::error_code ec) {
      if (ec || *over) return;
      *fired = true;
      end();
    });
  }
  ~Deadline() {
    *over_ = true;
    timer_->cancel();
  }
  // Tells an error caused by this deadline from one the peer or the network caused. Read it while
  // the object is still in scope, as Hello and write do.
  bool Fired() const { return *fired_; }

 private:
  std::shared_ptr<asio::steady_timer> timer_;
  std::shared_ptr<bool> over_, fired_;
};

// A timeout is checked first: once the deadline has closed the socket, ec describes that closing
// and not the reason for it. The peer's code and reason are used only when it ended the connection
// with a close frame.
Error ioError(WebSocket& ws, boost::system::error_code ec, bool timedOut) {
  if (timedOut) return net::ErrTimeout;
  if (ec == websocket::error::closed) {
    const auto& r = ws.reason();
    return Errorf("ТСД закрыл соединение: код {} {}", static_cast<int>(r.code), std::string_view(r.reason));
  }
  return Error(platform::SystemReason(ec));
}

json::Object stateMessage(const std::string& key, const std::string& state, const std::string& error) {
  return json::Object{{"type", "scales.state"}, {"key", key}, {"state", state}, {"error", error}};
}

json::Object failedMessage(const std::string& id, std::string_view error) {
  return json::Object{{"type", "print.failed"}, {"id", id}, {"error", error}};
}

// Anything but an array counts as no scales, and entries that are not objects or have no "key" are
// passed over, so an odd configuration leads to a refusal and not an exception.
bool configuredScale(const json::Value& list, const std::string& key) {
  if (!list.is_array()) return false;
  for (const auto& s : list.get_array())
    if (const auto* o = s.if_object(); o && o->contains("key") && o->at("key") == key.c_str()) return true;
  return false;
}

}  // namespace

// Fails on text that is not JSON, on JSON that is not an object and on whatever error the field
// reader reports. Hello turns a failure into a refusal, while Serve skips the message and reads
// on.
Result<Message> decodeMessage(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail(json::TypeError(*v, "объект"));
  Message m;
  auto r = json::ObjectReader(*v)
               .Field("type", m.Type)
               .Field("ticket", m.Ticket)
               .Field("pass", m.Pass)
               .Field("name", m.Name)
               .Field("key", m.Key)
               .Field("on", m.On)
               .Field("take", m.Take)
               .Field("id", m.ID)
               .Field("printerKey", m.PrinterKey)
               .Field("size", m.Size)
               .Finish();
  if (!r) return Fail(r.error());
  return m;
}

std::string encodeMessage(json::Object o) { return json::Write(json::Sorted(std::move(o))); }

// Members are initialised in the order the class declares them, so server_ and ws_ are already set
// when tasks_ and strand_ are built from them. The alarms and the spawned tasks share the socket's
// executor, which lets them touch strand-only fields without a lock.
Session::Session(std::shared_ptr<ServerImpl> server, std::unique_ptr<WebSocket> ws, std::string h)
    : id(randomID(8)),
      host(std::move(h)),
      server_(std::move(server)),
      ws_(std::move(ws)),
      strand_(ws_->get_executor()),
      tasks_(std::make_shared<TaskGroup>(server_->deps.Logger)),
      writerAlarm_(strand_),
      printerAlarm_(strand_) {
  // Liveness is the writer's pings; the closing handshake has its own limit.
  ws_->set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  // A peer that has not been admitted can make the session buffer 64 KiB at most; Hello raises the
  // limit once the terminal is in.
  ws_->read_message_max(kHelloLimit);
  ws_->auto_fragment(false);
  // Beast calls this from within a read, so pongs are noticed through the reads that Serve keeps
  // issuing. It does not wake the writer, which looks at the flag when it next runs.
  ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) pongSeen_ = true;
  });
}

// Runs before Serve, while no other task uses the socket. A failure is only returned: apart from
// the timeout, which starts a close by itself, the socket stays open until Finish.
asio::awaitable<Result<void>> Session::Hello() {
  auto self = shared_from_this();
  beast::flat_buffer buf;
  boost::system::error_code ec;
  bool timedOut = false;
  {
    // A silent terminal is told it was not let in before the socket goes.
    Deadline limit(*ws_, kHelloWait, [this] { closeAside(4001, "вход не принят"); });
    std::tie(ec, std::ignore) = co_await ws_->async_read(buf, asio::as_tuple(asio::use_awaitable));
    timedOut = limit.Fired();
  }
  // The deadline counts even if the read itself succeeded, because closeAside has by then begun to
  // close the socket.
  if (ec || timedOut) co_return Fail(Wrap("нет первого сообщения", ioError(*ws_, ec, timedOut)));
  std::optional<Message> m;
  // A binary first message leaves m empty and is refused in the same way as undecodable text.
  if (ws_->got_text()) {
    if (auto decoded = decodeMessage(beast::buffers_to_string(buf.data()))) m = std::move(*decoded);
  }
  if (!m || m->Type != "hello") co_return Fail("первое сообщение не hello");
  const Deps& deps = server_->deps;
  // Taken before the gate reads the binding: a change in between is noticed.
  binding = server_->Binding();
  auto admitted = deps.Gate->Admit(m->Ticket, m->Pass);
  if (!admitted) co_return Fail(admitted.error());
  terminal = admitted->Terminal;
  name = m->Name.empty() ? "ТСД " + terminal : m->Name;

  json::Value printers = json::Array{};
  auto listed = co_await deps.Devices->Printers();
  // A failed printer list does not keep the terminal out: it gets an empty array and can still
  // work with scales.
  if (listed) printers = std::move(*listed);
  else server_->log("принтеры для ТСД: {}", listed.error());
  Info info = deps.Info ? deps.Info() : Info{};
  json::Object hello{{"type", "hello"},
                     {"deviceId", info.DeviceID},
                     {"deviceName", info.DeviceName},
                     {"version", info.Version},
                     {"scales", deps.Devices->Scales()},
                     {"printers", std::move(printers)},
                     {"pass", admitted->Pass}};
  // Written directly and not queued, because the writer task starts only in Serve. A websocket
  // stream allows one write at a time, so this one has to be over before Serve is called.
  auto writing = write(encodeMessage(std::move(hello)));
  auto sent = co_await std::move(writing);
  if (!sent) co_return Fail(sent.error());
  ws_->read_message_max(kReadLimit);
  co_return Ok();
}

// The caller's coroutine is the reader; the two tasks run beside it in tasks_, where Finish waits
// for them. A reply that finds the outgoing queue full holds up the next read, so a terminal that
// does not take its answers is not read from either.
asio::awaitable<Error> Session::Serve() {
  auto self = shared_from_this();
  spawn(writer(), "запись на ТСД");
  spawn(printer(), "печать с ТСД");
  for (;;) {
    // A fresh buffer each time: a 4 MiB label leaves nothing behind.
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws_->async_read(buf, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      Error why = ioError(*ws_, ec, false);
      // If the writer has already closed the session with 1001, this call changes nothing and the
      // earlier code and reason stand.
      Close(1000, "");
      co_return why;
    }
    std::string bytes = beast::buffers_to_string(buf.data());
    buf.clear();
    buf.shrink_to_fit();
    if (ws_->got_binary()) {
      auto op = payload(std::move(bytes));
      co_await std::move(op);
      continue;
    }
    auto m = decodeMessage(bytes);
    if (!m) continue;  // undecodable text is ignored
    auto op = dispatch(std::move(*m));
    co_await std::move(op);
  }
}

asio::awaitable<void> Session::dispatch(Message m) {
  if (m.Type == "scales.watch") {
    auto op = watch(m.Key, m.On);
    co_await std::move(op);
  } else if (m.Type == "scales.claim") {
    auto op = claim(m.Key, m.Take);
    co_await std::move(op);
  } else if (m.Type == "scales.release") {
    server_->deps.Claims->Release(m.Key, id);
  } else if (m.Type == "print.begin") {
    if (m.ID.empty() || m.PrinterKey.empty()) {
      {
        // Drops an earlier announcement as well. Otherwise the binary message that follows this
        // faulty print.begin would be printed under the previous job's number and printer.
        std::lock_guard lk(mu_);
        pending_.reset();
      }
      auto op = enqueue(failedMessage(m.ID, "нет номера задания или принтера"));
      co_await std::move(op);
      co_return;
    }
    std::lock_guard lk(mu_);
    // A second print.begin before the data replaces the first, without an answer for the first.
    pending_ = Pending{m.ID, m.PrinterKey, m.Name};
  }
}

asio::awaitable<void> Session::payload(std::string bytes) {
  std::optional<Pending> p;
  {
    std::lock_guard lk(mu_);
    // Taking the announcement out makes it good for one binary message, even a refused one. A
    // second binary message without a new print.begin is ignored.
    p = std::exchange(pending_, std::nullopt);
  }
  if (!p) co_return;  // no announcement: ignored
  std::string_view refusal;
  if (bytes.empty()) refusal = "нет потока команд принтера";
  else if (bytes.size() > kMaxPayload) refusal = "этикетка больше 4 МБ";
  if (refusal.empty()) {
    std::lock_guard lk(mu_);
    // The printer removes a job from the queue before printing it, so eight can wait while a ninth
    // is being printed.
    if (jobs_.size() >= kPrintJobs) refusal = "очередь печати занята";
    else jobs_.push_back(Job{p->id, p->printerKey, p->name, std::move(bytes)});
  }
  if (!refusal.empty()) {
    auto op = enqueue(failedMessage(p->id, refusal));
    co_await std::move(op);
    co_return;
  }
  ring(printerAlarm_);
}

asio::awaitable<void> Session::watch(std::string key, bool on) {
  const Deps& deps = server_->deps;
  if (!on) {
    Watch w;
    {
      std::lock_guard lk(mu_);
      auto it = watching_.find(key);
      // Switching off a scale that is not watched does nothing and sends no reply.
      if (it == watching_.end()) co_return;
      w = std::move(it->second);
      watching_.erase(it);
    }
    // The forwarder ends too, so watching on and off costs nothing lasting.
    w.scope->Cancel();
    if (w.unsubscribe) w.unsubscribe();
    co_return;
  }
  {
    std::lock_guard lk(mu_);
    if (watching_.contains(key)) co_return;
  }
  // Called without mu_, so that the hub's code does not run under the session's lock. With no
  // subscribe function the terminal is told the scale is offline, and since no entry is stored it
  // may ask again.
  auto sub = deps.Scales ? deps.Scales(key) : Result<scales::Subscription>(Fail(scales::ErrHubClosed));
  if (!sub) {
    auto op = enqueue(stateMessage(key, "offline", sub.error().Text()));
    co_await std::move(op);
    co_return;
  }
  ScopePtr scope = done_->Child();
  bool added = false;
  {
    std::lock_guard lk(mu_);
    // Checked again because the lock was free during the subscription. Finish sets closed_ before
    // it empties watching_, so a watch added here is one that Finish will still find; otherwise
    // the subscription is undone below.
    if (!closed_) added = watching_.emplace(key, Watch{sub->Unsubscribe, scope}).second;
  }
  if (!added) {
    scope->Cancel();
    sub->Unsubscribe();
    co_return;
  }
  spawn(forward(key, sub->Events, scope), "весы для ТСД");
}

asio::awaitable<void> Session::forward(std::string key, std::shared_ptr<scales::EventChannel> events, ScopePtr watch) {
  auto self = shared_from_this();
  std::optional<std::pair<std::string, std::string>> last;
  for (;;) {
    auto next = events->Receive();
    auto stop = watch->Done();
    // Whichever finishes first cancels the other, so ending the watch also ends a wait for an
    // event that may not come.
    auto r = co_await (std::move(next) || std::move(stop));
    if (r.index() == 1) co_return;
    scales::EventPtr e = std::get<0>(r);
    if (!e) co_return;  // the hub ended the scale's session
    std::pair<std::string, std::string> state{e->State, e->Error};
    // last starts empty, so the first event's state goes out in any case, and later ones only when
    // the state or the error text changes.
    if (state != last) {
      last = state;
      // Passing the watch's scope lets a forwarder that waits for queue room stop as soon as the
      // scale is unwatched, and not only when the session closes.
      auto op = enqueue(stateMessage(key, e->State, e->Error), watch);
      co_await std::move(op);
    }
    if (!e->Reading) continue;
    int64_t seq = 0;
    {
      std::lock_guard lk(mu_);
      // Counted before the reading is queued, so a dropped one leaves a gap: if 6 is dropped, the
      // terminal sees 5 and then 7. The counter is not reset when a watch ends, so watching the
      // scale again continues the numbering.
      seq = ++seq_[key];
    }
    const scales::Reading& rd = *e->Reading;
    tryEnqueue(json::Object{{"type", "scales.reading"},
                            {"key", key},
                            {"seq", seq},
                            {"weight", rd.Weight},
                            {"stable", rd.Stable},
                            {"zero", rd.Zero},
                            {"tare", rd.Tare},
                            {"tareWeight", rd.TareWeight},
                            {"overload", rd.Overload}},
               true);
  }
}

asio::awaitable<void> Session::claim(std::string key, bool take) {
  const Deps& deps = server_->deps;
  // Only the computer's own scales: a terminal cannot fill the table with
  // made-up keys.
  if (!configuredScale(deps.Devices->Scales(), key)) {
    auto op = enqueue(stateMessage(key, "offline", scales::ErrUnknownScale.Text()));
    co_await std::move(op);
    co_return;
  }
  // The claims table keeps this callback, so it holds the session weakly: a claim does not keep a
  // finished session alive, and a late call does nothing.
  std::weak_ptr<Session> weak = weak_from_this();
  auto lost = [weak, key](const std::string& by) {
    if (auto s = weak.lock()) s->post(json::Object{{"type", "claim.lost"}, {"key", key}, {"by", by}});
  };
  auto outcome = deps.Claims->Claim(key, id, name, take, lost);
  json::Object answer = outcome.granted ? json::Object{{"type", "claim.granted"}, {"key", key}}
                                        : json::Object{{"type", "claim.taken"}, {"key", key}, {"by", outcome.holder}};
  auto op = enqueue(std::move(answer));
  co_await std::move(op);
}

asio::awaitable<void> Session::printer() {
  auto self = shared_from_this();
  const Deps& deps = server_->deps;
  for (;;) {
    // Checked before each job, so closing the session lets the current print finish but starts no
    // further one.
    if (done_->IsCancelled()) co_return;
    std::optional<Job> job;
    {
      std::lock_guard lk(mu_);
      if (!jobs_.empty()) {
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
    }
    if (!job) {
      // Sleeps with no end of its own until ring cancels the wait. The resulting error is ignored
      // and the loop looks at the queue again.
      printerAlarm_.expires_at(SteadyClock::time_point::max());
      co_await printerAlarm_.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto printing = deps.Devices->Print(job->key, job->name, std::move(job->payload));
    // Awaited before the next job is taken, which keeps this terminal's labels in order. A failed
    // job is reported and the loop goes on with the next.
    auto printed = co_await std::move(printing);
    if (!printed) {
      auto op = enqueue(failedMessage(job->id, printed.error().Text()));
      co_await std::move(op);
      continue;
    }
    // Cut down to whole milliseconds, so 1.9 ms is reported as 1 and anything under a millisecond
    // as 0.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*printed).count();
    auto op = enqueue(json::Object{{"type", "print.done"}, {"id", job->id}, {"durationMs", ms}});
    co_await std::move(op);
  }
}

bool Session::tryEnqueue(json::Object message, bool fresh) {
  std::string bytes = encodeMessage(std::move(message));
  {
    std::lock_guard lk(mu_);
    if (closed_ || out_.size() >= kOutFrames) return false;
    out_.push_back(Frame{std::move(bytes), fresh});
  }
  ring(writerAlarm_);
  return true;
}

asio::awaitable<void> Session::enqueue(json::Object message, ScopePtr until) {
  if (!until) until = done_;
  std::string bytes = encodeMessage(std::move(message));
  // Room seen on waking may be taken by another sender before the lock is held, so the queue is
  // checked anew each round. bytes is moved only in the branch that leaves the loop, so a retry
  // still has the whole message.
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return;
      if (out_.size() < kOutFrames) {
        out_.push_back(Frame{std::move(bytes), false});
        break;
      }
    }
    auto room = room_.Wait();
    auto stop = until->Done();
    auto r = co_await (std::move(room) || std::move(stop));
    if (r.index() == 1) co_return;
  }
  ring(writerAlarm_);
}

void Session::post(json::Object message) { spawn(enqueue(std::move(message)), "сообщение для ТСД"); }

void Session::spawn(asio::awaitable<void> task, std::string what) { tasks_->Spawn(strand_, std::move(task), std::move(what)); }

asio::awaitable<void> Session::writer() {
  auto self = shared_from_this();
  auto nextPing = SteadyClock::now() + kPingEvery;
  std::optional<SteadyClock::time_point> pongBy;
  for (;;) {
    // Frames still queued when the session closes are not sent; the loop goes straight to the
    // close frame.
    if (done_->IsCancelled()) break;
    std::optional<Frame> frame;
    {
      std::lock_guard lk(mu_);
      if (!out_.empty()) {
        frame = std::move(out_.front());
        out_.pop_front();
      }
    }
    // Queued frames go before pings and before the pong check. While they keep coming, the limit
    // on each write is what catches a peer that has stopped reading.
    if (frame) {
      room_.Signal();
      auto writing = write(std::move(frame->bytes));
      auto sent = co_await std::move(writing);
      if (!sent) {
        Close(1001, "ТСД не принимает данные");
        break;
      }
      continue;
    }
    auto now = SteadyClock::now();
    if (pongBy && pongSeen_) pongBy.reset();
    if (pongBy && now >= *pongBy) {
      Close(1001, "ТСД не отвечает");
      break;
    }
    if (now >= nextPing) {
      // Cleared before the ping is sent, so that a pong arriving while async_ping is still
      // completing is not lost.
      pongSeen_ = false;
      boost::system::error_code ec;
      {
        Deadline limit(*ws_, kWriteWait);
        websocket::ping_data none;
        std::tie(ec) = co_await ws_->async_ping(none, asio::as_tuple(asio::use_awaitable));
      }
      if (ec) {
        Close(1001, "ТСД не отвечает");
        break;
      }
      // Both times count from before the ping was sent. With a ping at 15 s, the pong is due by 20
      // s and the next ping at 30 s. If the pong comes at 16 s, the writer notices at 20 s, clears
      // pongBy and sleeps until 30 s.
      pongBy = now + kPongWait;
      nextPing = now + kPingEvery;
      continue;
    }
    writerAlarm_.expires_at(pongBy ? std::min(*pongBy, nextPing) : nextPing);
    co_await writerAlarm_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // Closing here, after the last write has returned, keeps the close frame from overlapping
  // another write.
  co_await closeSocket();
}

asio::awaitable<Result<void>> Session::write(std::string text) {
  boost::system::error_code ec;
  bool timedOut = false;
  {
    Deadline limit(*ws_, kWriteWait);
    ws_->text(true);
    std::tie(ec, std::ignore) = co_await ws_->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    timedOut = limit.Fired();
  }
  if (ec) co_return Fail(ioError(*ws_, ec, timedOut));
  co_return Ok();
}

// Touches no socket, which is why any thread may call it: it records the reason, and the writer,
// or Finish if no writer ran, does the closing. The scope and the alarms are signalled after mu_
// is released, since the code they wake takes that lock.
void Session::Close(uint16_t code, std::string reason) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    closeCode_ = code;
    closeReason_ = std::move(reason);
  }
  done_->Cancel();
  ring(writerAlarm_);
  ring(printerAlarm_);
}

void Session::ring(asio::steady_timer& alarm) {
  // Both tasks look at their queue on the strand before they sleep, so a
  // ring that comes before the sleep is not needed and one after it wakes.
  asio::dispatch(strand_, [self = weak_from_this(), &alarm] {
    if (auto alive = self.lock()) alarm.cancel();
  });
}

void Session::closeAside(uint16_t code, std::string reason) {
  // Makes a later closeSocket return at once, so that Finish does not start a second closing
  // handshake.
  socketClosed_ = true;
  auto self = shared_from_this();
  auto* tcp = &beast::get_lowest_layer(*ws_);
  auto drop = std::make_shared<asio::steady_timer>(strand_, kCloseWait);
  drop->async_wait([self, tcp](boost::system::error_code ec) {
    if (!ec) tcp->close();
  });
  // The timer and this handler race to close the TCP socket, and both hold the session, so the
  // stream outlives them. The pending read in Hello then ends with an error.
  ws_->async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                   [self, tcp, drop](boost::system::error_code) {
                     drop->cancel();
                     tcp->close();
                   });
}

asio::awaitable<void> Session::closeSocket() {
  if (socketClosed_) co_return;
  // Set before the first co_await, because the writer and Finish both come here and the second
  // must find it already set.
  socketClosed_ = true;
  websocket::close_reason why;
  {
    std::lock_guard lk(mu_);
    why = websocket::close_reason(static_cast<websocket::close_code>(closeCode_), closeReason_);
  }
  {
    Deadline limit(*ws_, kCloseWait);
    co_await ws_->async_close(why, asio::as_tuple(asio::use_awaitable));
  }
  boost::system::error_code ignored;
  beast::get_lowest_layer(*ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(*ws_).socket().close(ignored);
}

// Must run after Hello or Serve has returned, failed or not. The order matters: closing first
// stops new watches and queued messages, and joining the tasks before closeSocket ensures that no
// write is in progress when a session without a writer is closed.
asio::awaitable<void> Session::Finish() {
  auto self = shared_from_this();
  Close(1000, "");
  std::map<std::string, Watch> watches;
  {
    std::lock_guard lk(mu_);
    // Swapped out so that the unsubscribe calls below run without mu_ held.
    watches.swap(watching_);
    jobs_.clear();
    out_.clear();
  }
  for (auto& [key, w] : watches) {
    w.scope->Cancel();
    if (w.unsubscribe) w.unsubscribe();
  }
  server_->deps.Claims->ReleaseAll(id);
  co_await tasks_->Idle();
  co_await closeSocket();
}

}  // namespace zm::lan

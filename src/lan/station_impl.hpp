// The station's inside: the listener, the door checks and the sessions.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/scope.hpp"
#include "core/signal_queue.hpp"
#include "core/task_group.hpp"
#include "lan/claims.hpp"
#include "lan/gate.hpp"
#include "lan/station.hpp"
#include "lan/tls_stream.hpp"
#include "lan/waiting.hpp"

namespace zm::lan {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using TLSStream = TlsStream;
using WebSocket = websocket::stream<TLSStream>;

// Limits every terminal lives with.
inline constexpr size_t kReadLimit = 4'198'400;    // 4 MiB + 4 KiB
inline constexpr size_t kHelloLimit = 64 * 1024;   // tickets are small
inline constexpr size_t kMaxPayload = 4'194'304;   // 4 MiB
inline constexpr size_t kOutFrames = 64;
inline constexpr size_t kPrintJobs = 8;
inline constexpr size_t kMaxTerminals = 8;

// An incoming text message; every key but type may be absent.
struct Message {
  std::string Type, Ticket, Pass, Name, Key;
  bool On = false, Take = false;
  std::string ID, PrinterKey;
  int64_t Size = 0;
};
Result<Message> decodeMessage(std::string_view text);

// An outgoing message: a JSON object with its keys in alphabetical order.
std::string encodeMessage(json::Object o);

class ServerImpl;

// A connection not let in yet, as the door's tables hold it. The tables may
// drop it from any thread; its socket is closed on the connection's strand.
class Stranger : public std::enable_shared_from_this<Stranger> {
 public:
  Stranger(boost::asio::any_io_executor strand, std::string host);
  ~Stranger();
  // Waits in table from now on, leaving the table it waited in; the place
  // (whose dropped connections the caller ends).
  Waiting::Placed Enter(std::shared_ptr<Waiting> table);
  // Let in, refused or gone: waits nowhere.
  void Leave();
  // The socket a drop closes; nullptr before that socket goes. Strand only.
  void Watch(beast::tcp_stream* tcp);
  void Drop();
  // Strand only.
  bool Dropped() const { return dropped_; }

  const std::string host;

 private:
  boost::asio::any_io_executor strand_;
  std::shared_ptr<Waiting> table_;
  uint64_t place_ = 0;
  beast::tcp_stream* tcp_ = nullptr;
  bool dropped_ = false;
};

// Keeps a stranger's socket in view while it lives.
class Watched {
 public:
  Watched(Stranger& s, beast::tcp_stream& tcp) : s_(s) { s_.Watch(&tcp); }
  ~Watched() { s_.Watch(nullptr); }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;

 private:
  Stranger& s_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<ServerImpl> server, std::unique_ptr<WebSocket> ws, std::string host);

  // The first message; on success terminal and name are set.
  boost::asio::awaitable<Result<void>> Hello();
  // Reads until reading fails; the read error.
  boost::asio::awaitable<Error> Serve();
  // Marks the session closed and has the socket closed with code and reason
  // (once; later calls do nothing). Any thread.
  void Close(uint16_t code, std::string reason);
  // Closes normally if still open, releases watches and claims, joins tasks.
  boost::asio::awaitable<void> Finish();

  const std::string id, host;
  std::string terminal, name;
  // The binding the terminal was let in under.
  uint64_t binding = 0;

 private:
  struct Frame {
    std::string bytes;
    bool fresh = false;
  };
  struct Job {
    std::string id, key, name, payload;
  };
  struct Pending {
    std::string id, printerKey, name;
  };

  boost::asio::awaitable<void> dispatch(Message m);
  boost::asio::awaitable<void> payload(std::string bytes);
  boost::asio::awaitable<void> watch(std::string key, bool on);
  boost::asio::awaitable<void> claim(std::string key, bool take);
  boost::asio::awaitable<void> forward(std::string key, std::shared_ptr<scales::EventChannel> events, ScopePtr watch);
  boost::asio::awaitable<void> writer();
  boost::asio::awaitable<void> printer();

  // Readings are dropped when 64 frames wait; anything else waits for room.
  bool tryEnqueue(json::Object message, bool fresh);
  boost::asio::awaitable<void> enqueue(json::Object message, ScopePtr until = nullptr);
  // For callers that cannot wait (the reader's replies, other sessions'
  // callbacks): a task that waits.
  void post(json::Object message);
  void spawn(boost::asio::awaitable<void> task, std::string what);

  // Cuts the writer's or the printer's sleep short (any thread). An idle task
  // sleeps on one timer of its own: a session waiting for nothing holds
  // little memory.
  void ring(boost::asio::steady_timer& alarm);

  boost::asio::awaitable<Result<void>> write(std::string text);
  boost::asio::awaitable<void> closeSocket();
  // Sends the close frame while a read is still pending; the socket goes
  // when the peer answers or after a short wait. Strand only.
  void closeAside(uint16_t code, std::string reason);

  std::shared_ptr<ServerImpl> server_;
  std::unique_ptr<WebSocket> ws_;
  boost::asio::any_io_executor strand_;
  ScopePtr done_ = Scope::Make();
  std::shared_ptr<TaskGroup> tasks_;

  std::mutex mu_;
  struct Watch {
    std::function<void()> unsubscribe;
    ScopePtr scope;
  };
  std::map<std::string, Watch> watching_;
  std::map<std::string, int64_t> seq_;
  std::optional<Pending> pending_;
  bool closed_ = false;
  uint16_t closeCode_ = 1000;
  std::string closeReason_;
  std::deque<Frame> out_;
  std::deque<Job> jobs_;

  SignalQueue room_;
  // Touched on the strand only.
  boost::asio::steady_timer writerAlarm_, printerAlarm_;
  bool socketClosed_ = false;
  bool pongSeen_ = true;
};

class ServerImpl : public Server, public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(Deps deps, boost::asio::any_io_executor ex);

  Result<int> Start(int port, const Certificate& cert) override;
  int Port() const override;
  void Revoke(const std::string& terminal) override;
  void BindingChanged() override;
  size_t Connected() const override;
  void Stop(Duration deadline) override;

  template <class... A>
  void log(fmt::format_string<A...> f, A&&... args) const {
    if (deps.Logger) deps.Logger->Printf(f, std::forward<A>(args)...);
  }

  Deps deps;
  // Counts bindings, so a terminal let in under an earlier one is known.
  uint64_t Binding() const;

 private:
  enum class Entry { in, full, unlinked };

  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> connection(boost::asio::ip::tcp::socket sock, std::shared_ptr<Stranger> stranger);
  // TLS, the request and the door's checks; the accepted socket or nothing.
  boost::asio::awaitable<std::unique_ptr<WebSocket>> upgrade(boost::asio::ip::tcp::socket sock,
                                                             std::shared_ptr<Stranger> stranger);
  boost::asio::awaitable<void> station(std::unique_ptr<WebSocket> ws, std::shared_ptr<Stranger> stranger);
  // The door's answer for a request that may not go on, or nothing.
  std::optional<std::pair<int, std::string>> refusal(const std::string& host, bool hasOrigin);
  bool penalized(const std::string& host, MonoTime now) const;
  void failed(const std::string& host);
  // Takes a place in table; ends whom it pushed out, with a log line now
  // and then.
  void wait(Stranger& stranger, const std::shared_ptr<Waiting>& table);
  Entry registerSession(const std::shared_ptr<Session>& s);
  void unregisterSession(const std::shared_ptr<Session>& s);

  boost::asio::any_io_executor ex_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::shared_ptr<TaskGroup> tasks_;
  ScopePtr stopping_ = Scope::Make();

  // Before the request's end, and upgraded before hello.
  const std::shared_ptr<Waiting> arriving_, greeting_;

  mutable std::mutex mu_;
  std::set<std::shared_ptr<Session>> sessions_;
  struct Failure {
    int count = 0;
    MonoTime until;
  };
  std::map<std::string, Failure> failures_;
  int port_ = 0;
  uint64_t binding_ = 0;
  // Strangers pushed out since the last log line about them.
  size_t pushedOut_ = 0;
  std::optional<std::chrono::steady_clock::time_point> pushedOutLogged_;
};

}  // namespace zm::lan

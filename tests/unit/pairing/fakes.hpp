// The manager's world in one test: a scripted server, a window that answers
// as told (or waits until released), a settable clock.
#pragma once

#include <atomic>
#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/signal_queue.hpp"
#include "pairing/manager.hpp"
#include "platform/secret_box.hpp"
#include "support/temp_dir.hpp"

namespace zm::pairing::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Supplied by the build as a macro; tests put their origins together from it.
const std::string D = ZM_TEST_DOMAIN;

// Keeps secrets as they are, so the configuration can be saved.
class PlainBox : public platform::SecretBox {
 public:
  Result<std::string> Protect(std::string_view plain) override { return std::string(plain); }
  Result<std::string> Unprotect(std::string_view stored) override { return std::string(stored); }
  // Protect leaves no mark on the text, so nothing stored can be told apart as protected.
  bool IsProtected(std::string_view) const override { return false; }
};
inline config::Environment Plain() { return {std::make_shared<PlainBox>(), "касса"}; }

// Kept apart from the client because NewClient makes a fresh client on each call: the answers and
// the records here are shared by them all.
struct FakeServer {
  Result<api::Preview> preview = api::Preview{42, "ООО «Ромашка»", "7701234567", "op@example.com", "production"};
  Result<api::ConnectResult> connect =
      api::ConnectResult{"secret-new", "ООО «Ромашка»", "7701234567", 42, "op@example.com"};

  struct Made {
    std::string server, deviceID;
  };
  std::vector<Made> made;
  std::vector<std::string> previews;  // link tokens
  struct Connect {
    std::string token, deviceName, verifier;
  };
  std::vector<Connect> connects;
};

class FakeClient : public Client {
 public:
  // Holds a reference, so the FakeServer has to outlive the client.
  explicit FakeClient(FakeServer& s) : s_(s) {}
  asio::awaitable<Result<api::ConnectResult>> Connect(ScopePtr, std::string token, std::string name,
                                                      std::string verifier) override {
    s_.connects.push_back({token, name, verifier});
    // The answer is copied when the call runs, so a test may replace it between calls.
    co_return s_.connect;
  }
  asio::awaitable<Result<api::Preview>> Preview(ScopePtr, std::string token) override {
    s_.previews.push_back(token);
    co_return s_.preview;
  }

 private:
  FakeServer& s_;
};

// Answers a confirmation with `answer`, closes every notice; fails every
// window while `broken` is set; with `hold`, waits for `release` first.
struct FakeWindow {
  std::vector<desktop::Prompt> shown;
  desktop::Answer answer = desktop::AnswerAccept;
  std::optional<Error> broken;
  bool hold = false;
  SignalQueue release;

  desktop::AskFunc Func() {
    return [this](desktop::Prompt p) { return ask(this, std::move(p)); };
  }
  // Static, with the window passed as a parameter, so that the pointer is stored in the
  // coroutine's frame. The frame then does not depend on the function object returned by Func,
  // though the window itself must stay alive.
  static asio::awaitable<Result<desktop::Answer>> ask(FakeWindow* w, desktop::Prompt p) {
    // Recorded before the wait, so a test can inspect a prompt that is still held open.
    w->shown.push_back(p);
    if (w->hold) {
      auto wait = w->release.Wait();
      co_await std::move(wait);
    }
    // Both broken and answer are read after the wait, so a test can decide the outcome while the
    // window is held.
    if (w->broken) co_return Fail(*w->broken);
    // A prompt without an accept label is a notice: it closes with AnswerDecline whatever answer
    // says.
    co_return p.AcceptLabel.empty() ? desktop::AnswerDecline : w->answer;
  }
};

// The fakes behind one manager; the manager may run on any executor.
struct World {
  World() {
    // Gives the device an id and a name but sets no server or secret; tests that need a binding
    // call Link.
    cfg->Update([](config::Data& d) {
      d.DeviceID = "0123456789abcdef0123456789abcdef";
      d.DeviceName = "Касса-1";
    });
  }

  // The callbacks capture this, so the World must stay in place and outlive the manager that uses
  // them.
  Deps MakeDeps() {
    Deps deps;
    deps.Config = cfg;
    deps.Logger = std::make_shared<Logger>([this](std::string_view m) { logs.emplace_back(m); });
    deps.NewClient = [this](std::string server, std::string deviceID) {
      server_.made.push_back({server, deviceID});
      return std::make_shared<FakeClient>(server_);
    };
    deps.Revoke = [this](ScopePtr, std::string server, std::string deviceID, std::string secret) {
      return revoke(this, server, deviceID, secret);
    };
    deps.Ask = window.Func();
    // Read anew on each call, as is now below, so a test can change either one after the manager
    // is made. The flag is atomic because the manager may run on another thread.
    deps.Remote = [this] { return remote.load(); };
    deps.Linked = [this] { events.push_back("linked"); };
    deps.Now = [this] { return now; };
    return deps;
  }

  static asio::awaitable<Result<void>> revoke(World* w, std::string server, std::string deviceID, std::string secret) {
    w->events.push_back("revoke " + server + " " + deviceID + " " + secret);
    // Notes which server the configuration names at the moment of revoking, which lets a test
    // check the order of revoking and storing a new binding.
    w->boundAtRevoke = w->cfg->CurrentBinding().Server;
    co_return w->revokeResult;
  }

  // Writes a binding straight into the configuration without going through the manager. CompanyINN
  // is left as it was.
  void Link(std::string server, std::string device, std::string secret, std::string company, int64_t id) {
    cfg->Update([&](config::Data& d) {
      d.Server = server;
      d.DeviceID = device;
      d.SecretToken = secret;
      d.CompanyName = company;
      d.CompanyID = id;
    });
  }
  bool Logged(std::string_view prefix) const {
    for (const auto& l : logs)
      if (l.starts_with(prefix)) return true;
    return false;
  }

  zm::testing::TempDir dir;
  // Has to follow dir, whose path it uses; members are built in this order and destroyed in
  // reverse.
  std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>(dir / "config.json", Plain());
  FakeServer server_;
  FakeWindow window;
  std::atomic<bool> remote = false;
  MonoTime now = MonoTime(std::chrono::seconds(1'700'000'000));
  Result<void> revokeResult = Ok();
  std::string boundAtRevoke;
  std::vector<std::string> events, logs;
};

// A manager on an io_context the test runs by hand.
struct Rig : World {
  // Done in the body, when the inherited fakes and ioc are ready. The manager gets ioc's executor,
  // and work queued there waits until Settle runs it.
  Rig() { manager = Manager::Make(MakeDeps(), ioc.get_executor()); }
  // Lets a held prompt finish while the manager and the fakes still exist, since its coroutine
  // points into window. Clearing hold first keeps later prompts from waiting again.
  ~Rig() {
    window.hold = false;
    window.release.Signal();
    Settle();
  }

  void Settle() {
    // poll() leaves the context stopped once it runs out of work, and a stopped context runs
    // nothing, hence the restart before each pass. The loop ends when a pass finds no ready
    // handler; it does not wait for timers that are not yet due.
    do ioc.restart();
    while (ioc.poll() > 0);
  }
  // Begin, then Offer from the same page, and let the confirmation run.
  Begun Start(const std::string& origin, const std::string& token = "link-1") {
    auto begun = manager->Begin(origin);
    EXPECT_TRUE(begun) << begun.error().Text();
    auto offered = manager->Offer(origin, begun->RequestID, token);
    EXPECT_TRUE(offered) << offered.error().Text();
    // After this the prompt has been answered, or is left waiting if window.hold is set.
    Settle();
    return *begun;
  }
  pairing::Status StatusOf(const Begun& b) const { return manager->Status(b.RequestID); }

  // Declared before manager, so it is destroyed after it.
  asio::io_context ioc;
  std::shared_ptr<Manager> manager;
};

}  // namespace zm::pairing::testing

// One agent with its fakes on simulated time.
#pragma once

#include <algorithm>

#include <boost/asio/co_spawn.hpp>

#include "core/encoding.hpp"
#include "support/temp_dir.hpp"
#include "fakes.hpp"

namespace zm::agent::testing {

using namespace std::chrono_literals;

// Members are built top to bottom and torn down in reverse, so ioc, which clock is built on, comes
// first and goes last. The lambdas capture this, so a Rig must not be copied or moved.
struct Rig {
  explicit Rig(bool linked = true) {
    cfg = std::make_shared<config::Config>(dir / "config.json", config::Environment{});
    cfg->Update([&](config::Data& d) {
      d.DeviceID = "dev-1";
      d.PollSeconds = 2;
      if (linked) {
        d.Server = "https://api.example.test";
        d.SecretToken = "secret";
      }
    });
    auto logger = std::make_shared<Logger>([this](std::string_view m) { logs.emplace_back(m); });
    ledger = Ledger::Open(dir / "jobs-ledger.json", logger, [this] { return clock.Now(); });
    agent = Agent::Make(cfg, api, printers, logger, clock.AsClock(), ledger);
  }
  // The coroutines started below use the Rig's members, so they are cancelled and given their turn
  // to unwind while those members still exist.
  ~Rig() {
    scope->Cancel();
    clock.Settle();
  }

  void Start() {
    asio::co_spawn(ioc, agent->Run(scope), [this](std::exception_ptr e) {
      runEnded = true;
      // Rethrowing from the completion handler passes the failure to whoever runs ioc; swallowed,
      // it would look like a normal end.
      if (e) std::rethrow_exception(e);
    });
    clock.Settle();
  }
  void StartChannel(DialChannel dial) {
    asio::co_spawn(ioc, agent->RunChannel(scope, std::move(dial)), [this](std::exception_ptr e) {
      channelEnded = true;
      if (e) std::rethrow_exception(e);
    });
    clock.Settle();
  }

  // Server and DeviceID stay as they were, so bound still names the former link.
  void Unlink() {
    cfg->Update([](config::Data& d) { d.SecretToken.clear(); });
  }
  size_t Count(std::string_view text) const {
    return std::count_if(logs.begin(), logs.end(), [&](const std::string& l) { return l == text; });
  }

  asio::io_context ioc;
  SimClock clock{ioc};
  zm::testing::TempDir dir;
  std::shared_ptr<FakeAPI> api = std::make_shared<FakeAPI>(clock);
  std::shared_ptr<FakePrinters> printers = std::make_shared<FakePrinters>();
  std::shared_ptr<config::Config> cfg;
  std::vector<std::string> logs;
  std::shared_ptr<Ledger> ledger;
  std::shared_ptr<Agent> agent;
  ScopePtr scope = Scope::Make();
  bool runEnded = false, channelEnded = false;
  // Has to match the Server and DeviceID set in the constructor.
  const Binding bound{"https://api.example.test", "dev-1"};
};

// payload is given raw and encoded here, since a job carries it as Base64.
inline api::Job MakeJob(int64_t id, std::string key, std::string_view payload, int copies = 1, std::string lang = "tspl") {
  return {.ID = id, .PrinterKey = std::move(key), .Name = "Этикетка", .Language = std::move(lang), .Copies = copies,
          .Attempts = 1, .PayloadBase64 = Base64Encode(payload)};
}

// key changes Key alone: printers made with different keys still share one host and port.
inline printer::Info LabelPrinter(std::string key = "tcp:10.0.0.5:9100") {
  return {.Key = key, .Name = "Zebra", .Port = "10.0.0.5:9100", .Kind = "tcp", .Host = "10.0.0.5", .TCP = 9100, .IsLabel = true};
}

inline Error Unreachable() { return Errorf("{}: {}", api::ErrUnreachable, Error("dial tcp 10.0.0.1:443: connection refused")); }

}  // namespace zm::agent::testing

// The print agent: while the computer is linked it takes the cabinet's print
// jobs, prints them, reports each result and tells the server which printers
// this computer offers. The push channel only shortens its waits.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/ledger.hpp"
#include "api/channel.hpp"
#include "api/errors.hpp"
#include "api/records.hpp"
#include "config/config.hpp"
#include "core/json.hpp"
#include "core/logger.hpp"
#include "core/scope.hpp"
#include "core/signal_queue.hpp"
#include "core/time.hpp"
#include "printer/printer.hpp"

namespace zm::agent {

// The cabinet operations the agent uses.
class API {
 public:
  virtual ~API() = default;
  virtual boost::asio::awaitable<Result<api::JobBatch>> PollJobs(ScopePtr scope, int limit) = 0;
  virtual boost::asio::awaitable<Result<void>> ReportJob(ScopePtr scope, int64_t jobID, std::string status,
                                                         std::string message) = 0;
  virtual boost::asio::awaitable<Result<std::vector<api::ServerPrinter>>> SyncPrinters(
      ScopePtr scope, std::vector<api::PrinterReport> reports) = 0;
};

struct JobRecord {
  int64_t ID = 0;  // 0 for jobs not from the cabinet's queue
  std::string PrinterKey, Name;
  int64_t Bytes = 0;
  std::string Status;  // "done" or "failed"
  std::string Message;
  Time At = ZeroTime;  // when the job was taken up
};

struct Status {
  bool Connected = false;
  Time LastPollAt = ZeroTime;
  Time LastSyncAt = ZeroTime;
  std::string LastError;  // why the link does not work, for the user
  std::string SyncError;  // why the server refused the printer report
  int64_t Printed = 0;
  int64_t Failed = 0;
  std::optional<std::vector<JobRecord>> RecentJobs;  // newest first; none until the first job
  int64_t PollSeconds = 0;
  bool Channel = false;
};

json::Value ToJSON(const JobRecord& r);
json::Value ToJSON(const Status& s);

// What the server is told about one printer and its label profile.
api::PrinterReport PrinterReport(const printer::Info& info, const config::Profile& profile);

// The text the user sees for a failed poll.
std::string explain(const Error& err);
// The text kept as SyncError: empty for outages, the text for refusals.
std::string syncRefusal(const Error& err);

// A wait the server named in seconds: 0 when it named none (0 or less),
// else at most the longest duration.
Duration ServerSeconds(int64_t seconds);

using ServerChannel = api::ServerChannel;
using ChannelMessage = api::ChannelMessage;
using DialChannel = std::function<boost::asio::awaitable<Result<std::shared_ptr<ServerChannel>>>(ScopePtr)>;

// Time as the agent sees it; tests run it on simulated time. Now names the
// times of records; every wait is measured on Mono.
struct Clock {
  NowFunc Now = WallNow;
  MonoFunc Mono = MonoNow;
  SleepFunc Sleep = SleepFor;
};

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  using RevokedFunc = std::function<void(const api::RevokedError&)>;
  using TerminalRevokedFunc = std::function<void(const std::string& terminalID)>;

  // Without a ledger the agent keeps one in memory only.
  static std::shared_ptr<Agent> Make(std::shared_ptr<config::Config> cfg, std::shared_ptr<API> api,
                                     std::shared_ptr<printer::Printers> printers, LoggerPtr logger, Clock clock = {},
                                     std::shared_ptr<Ledger> ledger = nullptr);

  // The poll loop and the resending of undelivered results; returns when the scope ends.
  boost::asio::awaitable<void> Run(ScopePtr scope);
  // The push-channel loop; returns when the scope ends.
  boost::asio::awaitable<void> RunChannel(ScopePtr scope, DialChannel dial);

  agent::Status Status() const;
  // A job printed outside the queue (local API, station, test label).
  void RecordLocal(std::string printerKey, std::string name, int64_t bytes, std::optional<Error> err);
  // The binding was set, replaced or dropped: reopen the channel, report printers.
  void BindingChanged();
  // Report printers at once.
  void Wake();
  // Poll at once.
  void JobsQueued();

  void SetRevoked(RevokedFunc fn);
  void SetTerminalRevoked(TerminalRevokedFunc fn);

  struct Private {};
  Agent(Private, std::shared_ptr<config::Config> cfg, std::shared_ptr<API> api,
        std::shared_ptr<printer::Printers> printers, LoggerPtr logger, Clock clock, std::shared_ptr<Ledger> ledger);

 private:
  static boost::asio::awaitable<void> run(std::shared_ptr<Agent> self, ScopePtr scope);
  static boost::asio::awaitable<void> runChannel(std::shared_ptr<Agent> self, ScopePtr scope, DialChannel dial);
  boost::asio::awaitable<Result<void>> syncPrinters(ScopePtr scope);
  boost::asio::awaitable<void> handleJob(ScopePtr scope, Binding from, api::Job job);
  // The job's progress with this many copies printed, for the ledger.
  LedgerEntry progressAt(LedgerEntry progress, int printed) const;
  // Puts the job on record the moment a spooler holds its copy.
  printer::OnSpooled onSpooled(LedgerEntry progress, int printed) const;
  // The program quits with the job printed this far.
  void stopPrinting(LedgerEntry progress, int printed);
  boost::asio::awaitable<void> finish(ScopePtr scope, Binding from, std::string status, std::string message,
                                      JobRecord rec);
  // Sends a kept result; true when the cabinet took it or refused it for good.
  boost::asio::awaitable<bool> deliver(ScopePtr scope, LedgerEntry entry, bool firstTry);
  static boost::asio::awaitable<void> resend(std::shared_ptr<Agent> self, ScopePtr scope);
  // Follows the copies an earlier run left in a spooler's queue to their end.
  static boost::asio::awaitable<void> recover(std::shared_ptr<Agent> self, ScopePtr scope,
                                              std::vector<LedgerEntry> left);
  // True once the copy's end is known and recorded.
  boost::asio::awaitable<bool> follow(ScopePtr scope, LedgerEntry e, bool tellWhy);
  // The binding in force now.
  Binding binding() const;
  // Waits after a poll; true when a wake signal asked for a printer report.
  boost::asio::awaitable<std::optional<bool>> waitNext(ScopePtr scope, Duration d);
  boost::asio::awaitable<Error> serveChannel(ScopePtr scope, std::shared_ptr<ServerChannel> channel);
  boost::asio::awaitable<void> readChannel(ScopePtr serve, std::shared_ptr<ServerChannel> channel,
                                           std::shared_ptr<std::optional<Error>> readErr);
  boost::asio::awaitable<void> pinger(ScopePtr serve, std::shared_ptr<ServerChannel> channel);
  void onMessage(const ChannelMessage& m);

  // Not linked: true when a kept secret opened now.
  bool reopenSecret();
  void handleError(const Error& err);
  void setError(std::string text);
  void reportRevoked(const Error& err);
  void record(JobRecord rec);
  void setChannel(Duration interval);
  Duration pollInterval(int64_t serverSeconds) const;
  Duration configuredPoll() const;
  template <class... A>
  void log(fmt::format_string<A...> f, A&&... args) const {
    if (logger_) logger_->Printf(f, std::forward<A>(args)...);
  }

  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<API> api_;
  std::shared_ptr<printer::Printers> printers_;
  LoggerPtr logger_;
  Clock clock_;
  SignalQueue wake_;
  SignalQueue jobs_;
  std::shared_ptr<Ledger> ledger_;
  SignalQueue undelivered_;  // a result waits for its next attempt

  mutable std::mutex mu_;
  agent::Status status_;
  Duration channelPoll_{0};
  std::function<void()> resetChannel_;
  RevokedFunc revoked_;
  TerminalRevokedFunc terminalRevoked_;
};

}  // namespace zm::agent

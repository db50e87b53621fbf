// A stand-in for the cabinet's server: its signed HTTP API with the answer
// envelope, the push channel, and controls for tests and people (connection
// codes, jobs, revocation, faults). Serves HTTP, or HTTPS with a certificate.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/records.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"

namespace zm {
class Runtime;
}

namespace zm::cabinetsim {

struct Options {
  std::string Host = "127.0.0.1";
  int Port = 0;  // 0: any free port
  // HTTPS when both are set (PEM text).
  std::string CertPEM, KeyPEM;
  // How far a request's timestamp may be from the simulator's clock.
  Duration Skew = std::chrono::minutes(5);
  // A job handed out and not reported is handed out again after this.
  Duration Lease = std::chrono::minutes(2);
  int PollSeconds = 0;        // named in every jobs answer
  int HelloPollSeconds = 30;  // announced in "hello" on the channel
};

struct CodeRequest {
  std::string Prefix;  // environment prefix of the code, "" for none
  int64_t CompanyID = 7701;
  std::string CompanyName = "ООО «Ромашка»";
  std::string CompanyINN = "7701234567";
  std::string UserEmail = "operator@example.com";
};

// A link the cabinet's page started with one button: its token is good for
// previews and one connect whose verifier hashes to the challenge.
struct LinkRequest {
  std::string Challenge;
  CodeRequest Company;  // the prefix is not used
  std::string Environment = "production";
  bool Expired = false;  // the connect is answered with the code "expired"
};

// A device that revoked its own binding (then forgotten by the cabinet).
struct Revocation {
  std::string DeviceID;
  int64_t CompanyID = 0;
  std::string CompanyName;
};

struct JobState {
  std::string DeviceID;
  api::Job Job;
  std::string Status;  // "queued", "sent", "done" or "failed"
  std::string Message;
  int Deliveries = 0;
  int Results = 0;  // every report, so a job reported twice shows
};

struct DeviceState {
  std::string DeviceID, DeviceName, Secret;
  int64_t CompanyID = 0;
  std::string CompanyName, CompanyINN;
  bool Revoked = false;
  std::string RevokedAt;
  std::vector<api::PrinterReport> Printers;  // the last report
  int PrinterReports = 0;
  std::optional<api::LANReport> LAN;
  std::vector<std::string> Issues;      // issue messages
  std::vector<std::string> IssueTexts;  // and their "system" texts
  int Polls = 0;
  int Channels = 0;  // open now
};

// The next Count requests whose path begins with PathPrefix get this instead
// of their answer.
struct Fault {
  std::string PathPrefix;
  int Count = 1;
  int Status = 500;
  std::string Body;         // as is; "" for none
  std::string Location;     // a Location header, as a redirect carries
  std::string Raw;          // written as the whole answer, then the connection closes
  bool Hang = false;        // no answer at all
  // The request is read (a signed one uses up its nonce), then the
  // connection closes without an answer.
  bool Drop = false;
  // When set, the request waits this long and is then answered as usual;
  // the fields above are not used.
  Duration Delay{};
};

// A ticket the cabinet issues for a terminal to enter a computer's station.
struct TicketRequest {
  std::string Terminal;
  int64_t Company = 0;  // 0: the computer's company
  Duration TTL = std::chrono::minutes(5);
  int64_t Expires = 0;  // seconds since 1970; set to override TTL
  std::string Nonce;    // "" for a random one
};
std::string SignTicket(const std::string& secret, const TicketRequest& t, const std::string& connector, int64_t company);

class Server {
 public:
  ~Server();
  static Result<std::unique_ptr<Server>> Start(Options opts);

  // "http://127.0.0.1:port" or "https://…"
  std::string BaseURL() const;
  int Port() const;

  std::string IssueCode(CodeRequest req = {});
  // The link token the cabinet hands its page for a challenge.
  std::string CreateLinkToken(LinkRequest req);
  // A linked device without the connection steps; returns its secret.
  std::string AddDevice(const std::string& deviceID, const CodeRequest& company = {});
  // Queues a job for the device and tells its open channels "jobs".
  int64_t QueueJob(const std::string& deviceID, api::Job job);
  // The cabinet unlinks the device: its requests get 401 "device_revoked".
  void Revoke(const std::string& deviceID);
  void RevokeTerminal(const std::string& deviceID, const std::string& terminalID);
  // A ticket for the terminal to enter the device's station.
  Result<std::string> IssueTicket(const std::string& deviceID, const TicketRequest& t);
  // A linked device with a known secret.
  void AddDeviceWithSecret(const std::string& deviceID, const std::string& secret, const CodeRequest& company = {});
  // Sends a message to the device's open channels.
  void Send(const std::string& deviceID, const json::Value& message);
  // Drops the device's open channels without a closing handshake.
  void DropChannels(const std::string& deviceID);
  // New channels stop answering pings (they never read).
  void SetAnswerPings(bool on);
  void SetPollSeconds(int s);
  // From now on a job handed out and not reported goes out again after d.
  void SetLease(Duration d);
  void SetHelloPollSeconds(int s);
  void AddFault(Fault f);

  std::optional<DeviceState> Device(const std::string& deviceID) const;
  std::vector<JobState> Jobs() const;
  std::optional<JobState> Job(int64_t id) const;
  std::vector<Revocation> Revocations() const;

  struct Impl;

 private:
  Server(std::unique_ptr<Runtime> rt, std::shared_ptr<Impl> impl);
  std::unique_ptr<Runtime> rt_;
  std::shared_ptr<Impl> impl_;
};

// A self-signed certificate for the given names (host names or addresses).
struct Certificate {
  std::string CertPEM, KeyPEM;
};
Result<Certificate> MakeCertificate(const std::vector<std::string>& names);

}  // namespace zm::cabinetsim

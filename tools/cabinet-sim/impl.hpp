// The simulator's state and request handling, shared by its network side,
// its API routes and its control routes.
#pragma once

#include <map>
#include <mutex>
#include <string_view>
#include <variant>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "cabinet-sim/sim.hpp"
#include <boost/asio/io_context.hpp>

namespace zm::cabinetsim {

// One answer: status and JSON body.
struct Reply {
  int Status = 200;
  std::string Body;
  std::string Location;  // "" for none
};

// What a request looks like to the routes.
struct Request {
  std::string Method;
  std::string Path;  // without query
  std::map<std::string, std::string> Query;
  std::map<std::string, std::string> Header;  // names in lower case
  std::string Body;
};

// An open push channel as the state sees it.
class ChannelSession {
 public:
  virtual ~ChannelSession() = default;
  virtual void Send(std::string text) = 0;
  virtual void Drop() = 0;
};

struct Server::Impl : std::enable_shared_from_this<Impl> {
  Impl(Options o, boost::asio::io_context& ioc);

  Options opts;
  boost::asio::io_context& ioc;
  boost::asio::ip::tcp::acceptor acceptor;
  std::shared_ptr<boost::asio::ssl::context> tls;

  mutable std::mutex mu;
  struct Code {
    CodeRequest company;
    bool used = false;
  };
  std::map<std::string, Code> codes;
  struct Link {
    LinkRequest request;
    bool used = false;
  };
  std::map<std::string, Link> links;
  std::vector<Revocation> revocations;
  std::map<std::string, DeviceState> devices;
  std::map<int64_t, JobState> jobs;
  std::map<int64_t, Time> leasedAt;
  int64_t nextJob = 1001;
  int64_t nextPrinter = 1;
  std::map<std::string, Time> nonces;
  std::vector<Fault> faults;
  bool answerPings = true;
  std::multimap<std::string, std::weak_ptr<ChannelSession>> channels;

  // API routes (sim_api.cpp).
  Reply Handle(const Request& req);
  // The signed-request check: the device id, or the refusal to send.
  std::variant<std::string, Reply> Authenticate(const Request& req);
  // Control routes under /sim/ (control.cpp).
  Reply Control(const Request& req);
  // Preview and connect of a one-button link token; nullopt for other tokens.
  std::optional<Reply> HandleLink(const Request& req, const std::string& token, const json::Object& body);
  // A new device for a company; its secret is in the state.
  DeviceState Issue(const std::string& deviceID, const std::string& deviceName, const CodeRequest& company);

  std::optional<Fault> TakeFault(std::string_view path);
  std::string HelloMessage() const;
  void Register(const std::string& deviceID, std::weak_ptr<ChannelSession> s);
  void Unregister(const std::string& deviceID);
  std::vector<std::shared_ptr<ChannelSession>> Sessions(const std::string& deviceID);
  void SendAll(const std::string& deviceID, const std::string& text);

  // Operations shared by the C++ and HTTP controls.
  std::string IssueCode(const CodeRequest& req);
  std::string CreateLinkToken(const LinkRequest& req);
  std::string AddDevice(const std::string& deviceID, const CodeRequest& company);
  int64_t QueueJob(const std::string& deviceID, api::Job job);
  void Revoke(const std::string& deviceID);
  Result<std::string> IssueTicket(const std::string& deviceID, const TicketRequest& t);
};

// The answer envelope.
std::string OkBody(json::Value data);
Reply Refuse(int status, std::string code, std::string message, json::Object extra = {});

}  // namespace zm::cabinetsim

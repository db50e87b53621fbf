// A handheld terminal as the station sees it: TLS with the station's
// certificate pinned by its fingerprint, the WebSocket upgrade, JSON
// messages and binary print frames. Blocking calls with time limits, for
// tests, benchmarks and the command-line simulator.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"

namespace zm::terminalsim {

using Millis = std::chrono::milliseconds;

struct Options {
  std::string Host = "127.0.0.1";
  int Port = 0;
  // SHA-256 of the certificate, lower-case hex; empty accepts any.
  std::string Fingerprint;
  std::string Path = "/lan/v1/station";
  std::string Protocol = "zenvir.lan.v1";  // "" asks for none
  std::string Origin;                      // sent when set, as a browser would
  std::string Bind;                        // local address to connect from
  Millis Timeout{5000};
};

// The station answered the upgrade with a plain HTTP status.
struct Refused {
  int Status = 0;
  std::string Body;
};

struct Incoming {
  bool Closed = false;  // the station closed the socket
  int CloseCode = 0;
  std::string CloseReason;
  bool Binary = false;
  std::string Text;
  json::Object Message;  // when the text is a JSON object
  std::chrono::steady_clock::time_point At;
  std::string Type() const;
};

inline const Error ErrTimeout = Error::Sentinel("нет ответа вовремя");

class Terminal {
 public:
  ~Terminal();
  static Result<std::unique_ptr<Terminal>> Connect(const Options& o);

  std::string Protocol() const;  // the subprotocol the station chose
  Result<void> SendText(const std::string& text);
  Result<void> Send(const json::Object& message);
  Result<void> SendBinary(const std::string& bytes);
  // The next message or the close; ErrTimeout when nothing came in time.
  Result<Incoming> Read(Millis timeout);
  // Reads until a message of that type, the close or the time limit.
  Result<Incoming> Expect(const std::string& type, Millis timeout);
  // The closing handshake, then the connection goes.
  void Close();

  struct Impl;

 private:
  explicit Terminal(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// hello with a ticket or a pass; the answer.
Result<Incoming> Hello(Terminal& t, const std::string& ticket, const std::string& pass, const std::string& name = "");

// Asks the cabinet simulator (http://host:port) for a ticket.
Result<std::string> FetchTicket(const std::string& cabinetURL, const std::string& deviceID, const std::string& terminalID);

}  // namespace zm::terminalsim

// The vocabulary of the scales module: readings, serial modes, the three
// small interfaces every protocol speaks through, the driver and link-model
// tables, the scale description and the error values the hub explains.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"

namespace zm::scales {

using Bytes = std::vector<uint8_t>;
using SteadyTime = std::chrono::steady_clock::time_point;

struct Reading {
  int64_t Weight = 0;  // grams
  bool Stable = false;
  bool Zero = false;
  bool Tare = false;
  int64_t TareWeight = 0;  // grams; 0 when the protocol does not report it
  bool Overload = false;
  bool operator==(const Reading&) const = default;
};
json::Object ToJSON(const Reading& r);

struct SerialMode {
  int Baud = 0;
  int DataBits = 0;
  std::string Parity;  // "N", "O" or "E"
  int StopBits = 0;
  // "9600 8N1": the form kept in a scale's Line.
  std::string Text() const;
  bool operator==(const SerialMode&) const = default;
};

// A byte link to one scale. One task uses it at a time; only Close may be
// called from elsewhere, to interrupt a blocked read.
class Link {
 public:
  virtual ~Link() = default;
  virtual Result<void> Close() = 0;
  // Discards whatever input is pending.
  virtual boost::asio::awaitable<void> Drain() = 0;
  // Waits at most wait for bytes; a timeout is 0 bytes, not an error.
  virtual boost::asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf, Duration wait) = 0;
  // All bytes or an error.
  virtual boost::asio::awaitable<Result<void>> Write(Bytes data) = 0;
  // The clock the link's waits run on; links over simulated time override it.
  virtual SteadyTime Now() const { return std::chrono::steady_clock::now(); }
};

// Links that can drop their connection and dial the same address again.
class Redialer {
 public:
  virtual ~Redialer() = default;
  virtual boost::asio::awaitable<Result<void>> Redial() = 0;
};

class Session {
 public:
  virtual ~Session() = default;
  // What the scale said about itself at greeting; may be empty.
  virtual std::string Describe() const = 0;
  virtual boost::asio::awaitable<Result<Reading>> Weigh() = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  virtual std::string ID() const = 0;
  // Greets the scale on an open link, waiting at most greet for each answer
  // unless the protocol needs longer.
  virtual boost::asio::awaitable<Result<std::unique_ptr<Session>>> Open(std::shared_ptr<Link> link,
                                                                       Duration greet) const = 0;
  // Modes to try on a serial port; empty for TCP-only protocols.
  virtual std::vector<SerialMode> SerialModes() const = 0;
  virtual int TCPPort() const = 0;
  virtual std::string Title() const = 0;
};

// Drivers with a help text under the model choice.
class Hinted {
 public:
  virtual ~Hinted() = default;
  virtual std::string FormHint() const = 0;
};

// The protocol drivers in the order of the model list.
const std::vector<const Driver*>& Drivers();
const Driver* FindDriver(std::string_view id);

// A pass-through model: the cabinet's page reads such scales itself.
struct LinkModel {
  std::string ID, Title, Label;
  int TCPPort = 0;
  std::string ClosedPortHint, FormHint;
  bool Retired = false;
};
const std::vector<LinkModel>& LinkModels();
const LinkModel* FindLinkModel(std::string_view id);

// A configured scale as the rest of the program sees it.
struct Info {
  std::string Key, Name, Model, Driver, Link, Kind, Host;
  int Port = 0;
  std::string Serial;
  bool operator==(const Info&) const = default;
};
json::Object ToJSON(const Info& i);

Info fromConfig(const config::Scale& s);
// "Весы 1 · CAS CL5000 · сеть 192.168.1.20:20304".
std::string Describe(const Info& i);
std::string describeScale(const config::Scale& s);
// Where a scale is in the user's sentences: host:port for a network scale
// (an IPv6 host in brackets), "на " and the port name for a serial one.
std::string place(const config::Scale& s);
// The sentence for a network scale at host:port that stopped answering.
std::string lostOverNetwork(std::string_view where);

// What a scale reports about itself, trimmed, or "" when it is not a
// plain name of at most 48 letters, digits, blanks and / + . _ ( ) -.
std::string cleanName(std::string_view text);

inline const Error ErrNoAnswer = Error::Sentinel("весы не отвечают");
inline const Error ErrGarbled = Error::Sentinel("весы отвечают неразборчиво");
inline const Error ErrWrongUnit = Error::Sentinel("весы передают вес не в килограммах");
inline const Error ErrNoDriver = Error::Sentinel("для этой модели весов драйвер ещё не подключён");
inline const Error ErrUnknownScale = Error::Sentinel("весы не найдены в настройках");
inline const Error ErrTooManySubscribers = Error::Sentinel("у этих весов слишком много подключений");
inline const Error ErrHubClosed = Error::Sentinel("Мостин завершает работу");
inline const Error ErrSelfRead = Error::Sentinel("вес с этих весов читает сам Мостин");
inline const Error ErrScaleBusy = Error::Sentinel(
    "Весы заняты: с ними уже работает другая вкладка кабинета. Закройте её или отключите весы там.");

// Silence and garbled answers pass; the hub retries them.
bool passing(const Error& e);

// A port or connection that could not be opened: "busy", "missing" or "refused".
struct LinkError {
  std::string Reason;
  std::optional<zm::Error> Err;
};
Error MakeLinkError(std::string reason, std::optional<Error> cause);

// The scale answered a command with an error frame.
struct RefusedError {
  int Code = 0;
  std::string Text;
};
Error MakeRefusedError(int code, std::string text);

}  // namespace zm::scales

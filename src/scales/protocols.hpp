// Inside the scales module: the driver instances of the table and the
// small text helpers the protocols share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/scope.hpp"
#include "scales/probes.hpp"
#include "scales/scales.hpp"

namespace zm::scales {

using GreetFunc = boost::asio::awaitable<Result<std::unique_ptr<Session>>> (*)(std::shared_ptr<Link>, Duration);

// A driver of the table: its constants and its greeting.
class ProtocolDriver : public Driver {
 public:
  ProtocolDriver(std::string id, std::string title, int port, std::vector<SerialMode> modes, GreetFunc greet)
      : id_(std::move(id)), title_(std::move(title)), port_(port), modes_(std::move(modes)), greet_(greet) {}
  std::string ID() const override { return id_; }
  boost::asio::awaitable<Result<std::unique_ptr<Session>>> Open(std::shared_ptr<Link> link,
                                                               Duration greet) const override {
    return greet_(std::move(link), greet);
  }
  std::vector<SerialMode> SerialModes() const override { return modes_; }
  int TCPPort() const override { return port_; }
  std::string Title() const override { return title_; }

 private:
  std::string id_, title_;
  int port_;
  std::vector<SerialMode> modes_;
  GreetFunc greet_;
};

// TCP-only drivers with a help text under the model choice.
class HintedDriver : public ProtocolDriver, public Hinted {
 public:
  HintedDriver(std::string id, std::string title, int port, GreetFunc greet, std::string hint)
      : ProtocolDriver(std::move(id), std::move(title), port, {}, greet), hint_(std::move(hint)) {}
  std::string FormHint() const override { return hint_; }

 private:
  std::string hint_;
};

const Driver& casCLDriver();
const Driver& casCL5000Driver();
const Driver& mertechDriver();
const Driver& massaK1CDriver();
const Driver& massaK100Driver();

// Trims ASCII blanks and the two Latin-1 ones (NEL, no-break space).
std::string trimBlanks(std::string_view s);

// Windows-1251 to UTF-8; the one unassigned byte becomes U+FFFD.
std::string DecodeCP1251(std::span<const uint8_t> b);
// UTF-8 to Windows-1251; runes outside the code page become "?".
Bytes EncodeCP1251(std::string_view utf8);

// raw × 10^(3 − decimals), halves away from zero.
int64_t casGrams(int64_t raw, int decimals);

// One way of asking a scale who it is, on a link the caller owns.
using ProbeAttempt = std::function<boost::asio::awaitable<std::optional<Probed>>(std::shared_ptr<Link>)>;
// Each attempt on a fresh TCP link that the context's end closes, until one
// finds the scale; a link that cannot be opened ends the probe.
boost::asio::awaitable<std::optional<Probed>> probeInTurn(ScopePtr ctx, std::string host, int port,
                                                          std::vector<ProbeAttempt> attempts);

boost::asio::awaitable<std::optional<Probed>> probeMassaK100(std::shared_ptr<Link> link, Duration timeout);
boost::asio::awaitable<std::optional<Probed>> probeMassaK1C(std::shared_ptr<Link> link, Duration timeout);

}  // namespace zm::scales

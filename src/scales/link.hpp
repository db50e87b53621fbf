// Opening byte links to scales: TCP with redial, serial ports with their
// line settings. Open failures come back as LinkError.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "core/error.hpp"
#include "core/scope.hpp"
#include "scales/scales.hpp"

namespace zm::scales {

// How the hub opens a link; the mode is empty for TCP scales.
using OpenFunc =
    std::function<boost::asio::awaitable<Result<std::shared_ptr<Link>>>(ScopePtr, config::Scale, SerialMode)>;

// The scale's TCP address or serial port, by its kind.
boost::asio::awaitable<Result<std::shared_ptr<Link>>> openLink(ScopePtr ctx, config::Scale s, SerialMode mode);

// Dials within 3 s; a failure is LinkError "refused". The link redials with ctx.
boost::asio::awaitable<Result<std::shared_ptr<Link>>> openTCP(ScopePtr ctx, std::string host, int port);

// Opens and sets up the port; busy and missing ports are LinkError.
boost::asio::awaitable<Result<std::shared_ptr<Link>>> openSerial(std::string port, SerialMode mode);

// The port's line settings in the serial facility's terms.
struct NativeMode {
  enum class Parity { None, Odd, Even };
  enum class Stop { One, Two };
  unsigned Baud = 0;
  unsigned DataBits = 0;
  Parity parity = Parity::None;
  Stop stop = Stop::One;
};
Result<NativeMode> nativeMode(const SerialMode& m);

// How a serial read wait is applied: whole milliseconds, at least one.
Duration serialWait(Duration wait);

}  // namespace zm::scales

// The serial link: line settings, per-read waits in whole milliseconds,
// input reset before each request, and open errors sorted into busy and
// missing ports.
#include <array>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "net/dial.hpp"
#include "platform/serial_port.hpp"
#include "platform/system_error.hpp"
#include "scales/deadline.hpp"
#include "scales/link.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace zm::scales {
namespace {

// Limits a whole write, however many pieces it goes out in.
constexpr Duration kSerialWriteTimeout = 2s;

using PortPtr = std::shared_ptr<asio::serial_port>;

Error portError(std::string_view op, std::string_view port, boost::system::error_code ec) {
  std::string text = platform::FailureText(op, port, ec);
  // These two codes are what an operation gets when the port is closed under it or was closed
  // before; ErrClosed as the cause lets callers tell that from a device failure.
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return Error(text, {net::ErrClosed});
  return Error(text);
}

// Busy and missing ports become LinkError; other failures stay as they are.
Error openError(std::string_view op, std::string_view port, boost::system::error_code ec) {
  // The complete port error is kept as the cause, so the LinkError text still carries the
  // operation and the port name.
  Error e = portError(op, port, ec);
  switch (platform::ClassifySerialOpenError(ec)) {
    case platform::SerialOpenFailure::Busy: return MakeLinkError("busy", e);
    case platform::SerialOpenFailure::Missing: return MakeLinkError("missing", e);
    default: return e;
  }
}

// Shares ownership of the port with the close handlers it dispatches, so the port can outlive the
// link for a moment.
class SerialLink : public Link {
 public:
  SerialLink(PortPtr port, std::string name) : port_(std::move(port)), name_(std::move(name)) {}
  ~SerialLink() override { (void)Close(); }

  Result<void> Close() override {
    // The handler holds its own pointer because it may run after the link is gone: the destructor
    // calls Close too.
    auto p = port_;
    // Runs at once when already on the port's executor and is queued otherwise, so the port may
    // still be open when Close returns. Closing it directly from another thread would race with a
    // pending read.
    asio::dispatch(p->get_executor(), [p] {
      boost::system::error_code ec;
      p->close(ec);
    });
    return Ok();
  }

  asio::awaitable<void> Drain() override {
    (void)platform::DiscardSerialInput(*port_);
    co_return;
  }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf, Duration wait) override {
    // The lambda captures by reference; that holds because the operation is awaited below, within
    // this same coroutine frame.
    auto op = withDeadline(serialWait(wait),
                           [&](auto token) { return port_->async_read_some(asio::buffer(buf.data(), buf.size()), token); });
    Timed r = co_await std::move(op);
    if (r.expired) co_return 0;
    if (r.ec) co_return Fail(portError("read", name_, r.ec));
    co_return r.n;
  }

  asio::awaitable<Result<void>> Write(Bytes data) override {
    auto op = withDeadline(kSerialWriteTimeout,
                           [&](auto token) { return asio::async_write(*port_, asio::buffer(data), token); });
    Timed r = co_await std::move(op);
    // Unlike a quiet read, an expired write is an error, since part of the request may already
    // have gone out.
    if (r.expired) co_return Fail(portError("write", name_, asio::error::timed_out));
    if (r.ec) co_return Fail(portError("write", name_, r.ec));
    co_return Ok();
  }

 private:
  PortPtr port_;
  std::string name_;
};

// Sets the options one by one and stops at the first refusal, returning its code; the options set
// before it stay in force, so the caller closes the port on failure.
boost::system::error_code applyMode(asio::serial_port& port, const NativeMode& m) {
  using base = asio::serial_port_base;
  boost::system::error_code ec;
  auto parity = m.parity == NativeMode::Parity::Odd    ? base::parity::odd
                : m.parity == NativeMode::Parity::Even ? base::parity::even
                                                       : base::parity::none;
  auto stop = m.stop == NativeMode::Stop::Two ? base::stop_bits::two : base::stop_bits::one;
  port.set_option(base::baud_rate(m.Baud), ec);
  if (!ec) port.set_option(base::character_size(m.DataBits), ec);
  if (!ec) port.set_option(base::parity(parity), ec);
  if (!ec) port.set_option(base::stop_bits(stop), ec);
  // Turned off explicitly, so that a setting left on the port by an earlier program does not hold
  // back the bytes.
  if (!ec) port.set_option(base::flow_control(base::flow_control::none), ec);
  return ec;
}

}  // namespace

Duration serialWait(Duration wait) {
  // Rounds down to whole milliseconds but not below one: 2.7 ms becomes 2 ms, while 0.4 ms, zero
  // and negative waits become 1 ms.
  auto ms = std::chrono::floor<std::chrono::milliseconds>(wait);
  return ms < 1ms ? Duration(1ms) : Duration(ms);
}

Result<NativeMode> nativeMode(const SerialMode& m) {
  NativeMode n;
  // Speed and data bits are only converted here; a value the port does not accept shows up as an
  // error in applyMode. Parity and stop bits are checked below.
  n.Baud = static_cast<unsigned>(m.Baud);
  n.DataBits = static_cast<unsigned>(m.DataBits);
  if (m.Parity == "N") n.parity = NativeMode::Parity::None;
  else if (m.Parity == "O") n.parity = NativeMode::Parity::Odd;
  else if (m.Parity == "E") n.parity = NativeMode::Parity::Even;
  else return Fail(fmt::format("неизвестная чётность порта «{}»", m.Parity));
  if (m.StopBits == 1) n.stop = NativeMode::Stop::One;
  else if (m.StopBits == 2) n.stop = NativeMode::Stop::Two;
  else return Fail(fmt::format("неизвестное число стоп-битов: {}", m.StopBits));
  return n;
}

asio::awaitable<Result<std::shared_ptr<Link>>> openSerial(std::string name, SerialMode mode) {
  // Checked before the port is touched, so a malformed mode fails without opening the device.
  auto native = nativeMode(mode);
  if (!native) co_return Fail(native.error());
  // The port is bound to the executor of the opening coroutine, which is also where Close later
  // sends its handler.
  auto port = std::make_shared<asio::serial_port>(co_await asio::this_coro::executor);
  if (auto ec = platform::OpenSerialPort(*port, name); ec) co_return Fail(openError("open", name, ec));
  if (auto ec = applyMode(*port, *native); ec) {
    // A separate code, so that closing does not overwrite the reason in ec that is reported next.
    boost::system::error_code ignored;
    port->close(ignored);
    co_return Fail(portError("set", name, ec));
  }
  co_return std::make_shared<SerialLink>(std::move(port), std::move(name));
}

// The mode matters for serial scales alone. A kind other than "tcp" is treated as serial here,
// without a check of its own.
asio::awaitable<Result<std::shared_ptr<Link>>> openLink(ScopePtr ctx, config::Scale s, SerialMode mode) {
  if (s.Kind == "tcp") return openTCP(std::move(ctx), s.Host, s.Port);
  return openSerial(s.Serial, std::move(mode));
}

}  // namespace zm::scales

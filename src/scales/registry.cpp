/*
 * Answers questions about the configured scales straight from the configuration and the system's
 * port list, keeping no state beyond the options it was built with. A check looks the scale up by
 * key and then branches on its kind: a network scale gets a trial connection through the
 * configured dial function, a serial one is searched for in the sorted port list. Port names are
 * compared without regard to letter case and ordered by their number.
 */
#include "scales/registry.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "net/dial.hpp"
#include "platform/serial_ports.hpp"
#include "platform/system_error.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace zm::scales {

asio::awaitable<Result<void>> dialTCP(ScopePtr ctx, std::string host, int port) {
  auto conn = co_await net::Dial(std::move(host), port, 3s, std::move(ctx));
  if (!conn) co_return Fail(conn.error());
  boost::system::error_code ec;
  conn->close(ec);
  if (ec) co_return Fail(Error(platform::FailureText("close", "", ec)));
  co_return Ok();
}

namespace {

// The lambda takes unsigned char because std::toupper is undefined for negative values, which
// non-ASCII bytes can have as plain char.
std::string upper(std::string_view s) {
  std::string u(s);
  std::transform(u.begin(), u.end(), u.begin(), [](unsigned char c) { return std::toupper(c); });
  return u;
}

// Device paths end in their number (/dev/ttyUSB10); the stem orders kinds
// of port apart and the number orders ports of one kind.
std::pair<std::string, int> sortKey(const std::string& name) {
  std::string u = upper(name);
  if (u.starts_with("COM")) return {"COM", portNumber(name)};
  size_t digits = u.size();
  while (digits > 0 && std::isdigit(static_cast<unsigned char>(u[digits - 1]))) --digits;
  // Stays 0 when the name has no trailing digits. For /dev/ttyUSB10 the key is {"/DEV/TTYUSB",
  // 10}, which sorts after number 2, unlike in plain text order.
  int n = 0;
  std::from_chars(u.data() + digits, u.data() + u.size(), n);
  return {u.substr(0, digits), n};
}

// Wraps an answer that is already known, so that Check can return it without being a coroutine
// itself.
asio::awaitable<Result<void>> ready(Result<void> r) { co_return r; }

asio::awaitable<Result<void>> checkTCP(DialCheckFunc dial, ScopePtr ctx, std::string host, int port) {
  // Built before host is moved into the dial call, since the error text still needs it.
  std::string address = net::JoinHostPort(host, port);
  auto r = co_await dial(std::move(ctx), std::move(host), port);
  if (!r) co_return Fail(Errorf("весы {} не отвечают: {}", address, r.error()));
  co_return Ok();
}

}  // namespace

int portNumber(std::string_view name) {
  std::string u = upper(name);
  std::string_view rest = u;
  if (rest.starts_with("COM")) rest.remove_prefix(3);
  int n = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  // The digits must reach the end of the name: COM10 gives 10, while COM3A, a bare COM and a
  // number too large for int give 0.
  if (ec != std::errc() || p != rest.data() + rest.size()) return 0;
  return n;
}

Registry::Registry(RegistryOptions o) : o_(std::move(o)) {
  if (!o_.serialPorts) o_.serialPorts = platform::SystemSerialPorts;
}

std::vector<Info> Registry::All() const {
  std::vector<Info> out;
  for (const auto& s : o_.cfg->ScaleList()) out.push_back(fromConfig(s));
  return out;
}

std::optional<Info> Registry::Find(const std::string& key) const {
  auto s = o_.cfg->ScaleByKey(key);
  if (!s) return std::nullopt;
  return fromConfig(*s);
}

std::vector<std::string> Registry::SerialPorts() const {
  auto ports = o_.serialPorts();
  if (!ports) return {};
  std::sort(ports->begin(), ports->end(),
            [](const std::string& a, const std::string& b) { return sortKey(a) < sortKey(b); });
  return std::move(*ports);
}

// Not a coroutine: the lookup and the port listing run during the call itself, and checkTCP
// receives its own copy of the dial function.
asio::awaitable<Result<void>> Registry::Check(ScopePtr ctx, std::string key) const {
  // Everything is read before the first wait, so the registry need not outlive it.
  auto info = Find(key);
  if (!info) return ready(Fail(fmt::format("весы «{}» не найдены в настройках", key)));
  if (info->Kind == "tcp") return checkTCP(o_.dial, std::move(ctx), info->Host, info->Port);
  if (info->Kind == "serial") {
    std::string want = upper(info->Serial);
    for (const auto& p : SerialPorts())
      if (upper(p) == want) return ready(Ok());
    return ready(Fail(fmt::format("порт {} не найден: проверьте кабель и драйвер порта", info->Serial)));
  }
  return ready(Fail(fmt::format("неизвестный способ подключения «{}»", info->Kind)));
}

}  // namespace zm::scales

// The configured scales for the settings page, the local API and the
// station: descriptions, the computer's serial ports, and a quick check that
// a scale's port or address is there at all.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "core/scope.hpp"
#include "scales/scales.hpp"

namespace zm::scales {

using SerialPortsFunc = std::function<Result<std::vector<std::string>>()>;
using DialCheckFunc = std::function<boost::asio::awaitable<Result<void>>(ScopePtr, std::string host, int port)>;

// Connects within 3 s and closes at once.
boost::asio::awaitable<Result<void>> dialTCP(ScopePtr ctx, std::string host, int port);
// The number in a port name: COM10 → 10; 0 when there is none.
int portNumber(std::string_view name);

struct RegistryOptions {
  std::shared_ptr<config::Config> cfg;
  SerialPortsFunc serialPorts;  // the system's when empty
  DialCheckFunc dial = dialTCP;
};

class Registry {
 public:
  explicit Registry(RegistryOptions o);

  std::vector<Info> All() const;
  std::optional<Info> Find(const std::string& key) const;
  // Sorted by port number; a lister that fails gives an empty list.
  std::vector<std::string> SerialPorts() const;
  // Whether the port is present or the address accepts a connection; the
  // scale's protocol is not spoken.
  boost::asio::awaitable<Result<void>> Check(ScopePtr ctx, std::string key) const;

 private:
  RegistryOptions o_;
};

}  // namespace zm::scales

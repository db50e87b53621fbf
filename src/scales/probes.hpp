// Telling which scale answers at a network address. A probe opens its own
// connections, closes them before it returns (also when its context ends
// in the middle of a read) and reports only found or not found.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/scope.hpp"
#include "core/time.hpp"

namespace zm::scales {

struct Probed {
  std::string ID;  // driver or link model id
  std::string Title;
  std::string Description;
};

// CL5000 text first, then CL binary.
boost::asio::awaitable<std::optional<Probed>> ProbeCAS(ScopePtr ctx, std::string host, int port, Duration timeout);
boost::asio::awaitable<std::optional<Probed>> ProbeMertech(ScopePtr ctx, std::string host, int port, Duration timeout);
// Scales on POS2, which the cabinet reads through a pass-through link.
boost::asio::awaitable<std::optional<Probed>> ProbePOS2(ScopePtr ctx, std::string host, int port, Duration timeout);
// Protocol 1С first, then protocol 100, each on its own connection.
boost::asio::awaitable<std::optional<Probed>> ProbeMassaK(ScopePtr ctx, std::string host, int port, Duration timeout);

}  // namespace zm::scales

// The losing side of a deadline race: `co_await (op || Expire(d))`.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/time.hpp"

namespace zm::net::detail {

boost::asio::awaitable<void> Expire(Duration d);

}  // namespace zm::net::detail

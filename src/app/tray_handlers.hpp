// What the tray's menu does in this program: the settings page, an update
// check on a task of its own, the status line.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/logger.hpp"
#include "core/scope.hpp"

namespace zm::agent {
struct Status;
}

namespace zm::app {

// The status line of a linked or unlinked computer with the agent's state.
std::string StatusText(bool linked, const agent::Status& s);

// Checks for an update and installs it; the message tells what happened.
using CheckUpdateFunc = std::function<boost::asio::awaitable<Result<std::string>>(ScopePtr)>;

// Shows the user a notification: its title and text.
using NotifyFunc = std::function<void(const std::string& title, const std::string& text)>;

// One check, as the tray starts it, with its outcome logged and told in a
// desktop notification.
boost::asio::awaitable<void> CheckFromTray(CheckUpdateFunc check, ScopePtr scope, LoggerPtr logger, NotifyFunc notify);

}  // namespace zm::app

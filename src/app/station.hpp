// The station for handheld terminals as the program builds it: the gate over
// the binding of the moment, the server over the scale hub and the settings
// server's devices, and the manager that starts and reports it.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "agent/agent.hpp"
#include "config/config.hpp"
#include "core/logger.hpp"
#include "lan/claims.hpp"
#include "lan/manager.hpp"
#include "lan/station.hpp"
#include "scales/hub.hpp"
#include "ui/server.hpp"

namespace zm::app {

struct StationLAN {
  std::shared_ptr<lan::Server> server;
  std::shared_ptr<lan::Manager> manager;
};

// Also points the agent's unlinked-terminal callback at the server, has
// both follow the binding, and puts the manager into the settings server.
StationLAN newStationLAN(std::shared_ptr<config::Config> cfg, std::shared_ptr<scales::Hub> hub,
                         std::shared_ptr<lan::Claims> claims, std::shared_ptr<ui::Server> settings,
                         std::shared_ptr<agent::Agent> agent, LoggerPtr logger, boost::asio::any_io_executor ex);

}  // namespace zm::app

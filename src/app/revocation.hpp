// What happens when the cabinet says this computer was unlinked.
#pragma once

#include <memory>

#include "agent/agent.hpp"
#include "config/config.hpp"
#include "core/logger.hpp"

namespace zm::app {

// Drops the binding with a record of the revocation and tells the agent.
// The program never links itself again; the user links it anew.
agent::Agent::RevokedFunc revocationHandler(std::shared_ptr<config::Config> cfg, LoggerPtr logger,
                                            std::weak_ptr<agent::Agent> agent);

}  // namespace zm::app

// The system firewall's rule that lets terminals of the local network reach
// the station's ports.
#pragma once

#include "core/error.hpp"

namespace zm::platform {

// Whether the program can put the rule in place itself.
bool FirewallSupported();
// Replaces the rule for the ports first..last; returns once the system has
// started the change (it may still ask the user for rights).
Result<void> AllowFirewall(int firstPort, int lastPort);
Result<bool> FirewallRuleExists();

}  // namespace zm::platform

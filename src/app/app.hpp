// Process entry: flags, one copy per session, configuration, log, the
// components in their fixed order, then the loop until the user quits.
#pragma once

#include "core/version.hpp"

namespace zm::app {

int Main(int argc, char** argv);

}  // namespace zm::app

// Process entry: flags, one copy per session, configuration, log, the
// components in their fixed order, then the loop until the user quits.
#pragma once

namespace zm::app {

inline constexpr const char* kVersion = "1.5.0";

int Main(int argc, char** argv);

}  // namespace zm::app

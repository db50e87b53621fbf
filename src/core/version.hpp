// The program's version, sent to every server and compared by the updater.
#pragma once

namespace zm {
inline constexpr const char* kVersion = "1.5.0";
}

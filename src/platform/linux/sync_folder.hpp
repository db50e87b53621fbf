// A rename or a new file is on the disk only once its folder is synced too.
#pragma once

#include <filesystem>

namespace zm::platform::linux_impl {

// Best effort: a folder that cannot be opened is left as it is.
void SyncFolder(const std::filesystem::path& dir);

}  // namespace zm::platform::linux_impl

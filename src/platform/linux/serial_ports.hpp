// Serial ports as the kernel lists them under /sys/class/tty.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace zm::platform::linux_impl {

// "/dev/" + name of every USB serial adapter, modem-class device and
// on-board port with hardware behind it; a missing folder lists nothing.
Result<std::vector<std::string>> ListTTYClass(const std::filesystem::path& dir);

}  // namespace zm::platform::linux_impl

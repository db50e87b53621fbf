// Starting the program at logon and its launcher on the user's desktop. The
// system holds all their state; an entry we did not write is never changed.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/icon.hpp"

namespace zm::platform {

class Autostart {
 public:
  virtual ~Autostart() = default;
  // Starts this program file minimized at logon.
  virtual Result<void> Enable() = 0;
  // Nothing to remove is success.
  virtual Result<void> Disable() = 0;
  virtual bool Enabled() = 0;
  // Follows a moved program file; true when the entry was rewritten. Never
  // switches autostart on.
  virtual Result<bool> Refresh() = 0;
};

class Shortcut {
 public:
  virtual ~Shortcut() = default;
  virtual bool Supported() = 0;
  virtual bool Exists() = 0;
  virtual Result<void> Create() = 0;
  // A missing shortcut is success.
  virtual Result<void> Remove() = 0;
  // Points an existing shortcut at a moved program file; true when rewritten.
  virtual Result<bool> Refresh() = 0;
};

// The program's mark as files, made only when an entry is written.
using IconFiles = std::function<std::vector<IconFile>()>;

// appID names the program's entries to the system.
std::shared_ptr<Autostart> SystemAutostart(std::string appID, IconFiles icons);
std::shared_ptr<Shortcut> SystemShortcut(std::string appID, IconFiles icons);

// The system-wide entry of the applications menu for the program installed
// at program, and the icons it names, written into the system tree under
// root: the files a package of the program installs.
Result<void> WriteMenuEntry(const std::filesystem::path& root, const std::filesystem::path& program,
                            const std::vector<IconFile>& icons);

}  // namespace zm::platform

// The program's icon in the desktop's notification area with its menu.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/icon.hpp"

namespace zm::platform {

struct TrayItem {
  std::string label;
  std::string tooltip;  // "" for none
  bool enabled = true;
  bool separator = false;
};

struct TraySpec {
  std::string id;  // names the program to the desktop
  std::string title, tooltip;
  // The same mark at several sizes; drawn only once there is a desktop.
  std::function<std::vector<Icon>()> icons;
  std::vector<TrayItem> items;
  // Receives the tray's messages worth a log line.
  std::function<void(const std::string&)> log;
};

class Tray {
 public:
  virtual ~Tray() = default;

  // Runs the tray's loop on the calling thread until Quit. clicked receives
  // the index of an enabled item the user chose, on the loop's thread; it
  // must not block. The icon comes and goes with the desktop's panel.
  virtual void Run(std::function<void(size_t item)> clicked) = 0;
  // These may be called from any thread.
  virtual void SetLabel(size_t item, std::string label) = 0;
  virtual void Quit() = 0;
  // A desktop notification where the desktop shows them; nothing otherwise.
  virtual void Notify(std::string title, std::string text) = 0;
};

// The tray of the user's desktop session; an error when there is none, and
// the program then runs without an icon.
Result<std::unique_ptr<Tray>> OpenTray(TraySpec spec);

}  // namespace zm::platform

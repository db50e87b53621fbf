// The tray's menu exported as com.canonical.dbusmenu: one level of items
// under the root (id 0), item i at id i + 1. Panels read it and send back
// clicks; nothing a caller sends does more than pick an enabled item.
#pragma once

#include <systemd/sd-bus.h>

#include <functional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/tray.hpp"

namespace zm::platform::linux_impl {

class DBusMenu {
 public:
  static constexpr const char* kPath = "/MenuBar";

  explicit DBusMenu(std::vector<TrayItem> items) : items_(std::move(items)) {}
  DBusMenu(const DBusMenu&) = delete;
  DBusMenu& operator=(const DBusMenu&) = delete;

  // Serves the menu at kPath.
  Result<void> Export(sd_bus* bus);
  // clicked gets the index of an enabled item the user chose.
  void OnClick(std::function<void(size_t)> clicked) { clicked_ = std::move(clicked); }
  // Changes an item's text and tells the panels when it differs.
  void SetLabel(sd_bus* bus, size_t item, const std::string& label);

 private:
  static int getLayout(sd_bus_message* m, void* self, sd_bus_error* err);
  static int getGroupProperties(sd_bus_message* m, void* self, sd_bus_error* err);
  static int getProperty(sd_bus_message* m, void* self, sd_bus_error* err);
  static int event(sd_bus_message* m, void* self, sd_bus_error* err);
  static int eventGroup(sd_bus_message* m, void* self, sd_bus_error* err);
  static int aboutToShow(sd_bus_message* m, void* self, sd_bus_error* err);
  static int aboutToShowGroup(sd_bus_message* m, void* self, sd_bus_error* err);
  static int property(sd_bus* bus, const char* path, const char* iface, const char* name, sd_bus_message* reply,
                      void* self, sd_bus_error* err);

  bool known(int id) const { return id >= 0 && static_cast<size_t>(id) <= items_.size(); }
  // Acts on one event; false for an id that names no item.
  bool handle(int id, const char* eventID);
  int appendProperties(sd_bus_message* m, int id, const std::vector<std::string>& only) const;
  int appendNode(sd_bus_message* m, int id, int depth, const std::vector<std::string>& only) const;

  std::vector<TrayItem> items_;
  std::function<void(size_t)> clicked_;
  uint32_t revision_ = 1;
};

}  // namespace zm::platform::linux_impl

/*
 * Serves a flat tray menu over D-Bus: Export registers a method table with the object as userdata,
 * and the method handlers cast that pointer back to reach the item list. Layout, group and
 * single-property reads all draw on propsOf, so their answers agree, while clicks, alone or in
 * batches, meet in handle. An incoming id is checked with known before it becomes a list index. A
 * negative sd-bus code stops the remaining steps, and returned from a handler it becomes the
 * caller's error reply.
 */
#include "platform/linux/dbus_menu.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/linux/os_error.hpp"

namespace zm::platform::linux_impl {
namespace {

constexpr const char* kIface = "com.canonical.dbusmenu";

// One property of an item: a text or a switch.
struct Prop {
  const char* name;
  bool isText;
  std::string text;
  bool on = false;
};

// The menu's labels mark a mnemonic with "_"; ours have none.
std::string plainLabel(std::string_view s) {
  // A doubled underscore shows as one: the label "a_b" goes out as "a__b", so no letter turns into
  // a mnemonic.
  std::string out;
  for (char c : s) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// The caller must have checked the id: 0 gives the root's one property, and another id is used as
// an index without a further check, so id 3 reads items[2].
std::vector<Prop> propsOf(const std::vector<TrayItem>& items, int id) {
  if (id == 0) return {{"children-display", true, "submenu"}};
  const TrayItem& it = items[static_cast<size_t>(id - 1)];
  if (it.separator) return {{"type", true, "separator"}};
  std::vector<Prop> p{{"type", true, "standard"}, {"label", true, plainLabel(it.label)}, {"enabled", false, "", it.enabled},
                      {"visible", false, "", true}};
  // Menus over D-Bus have no tooltips; this is what screen readers say.
  if (!it.tooltip.empty()) p.push_back({"accessible-desc", true, it.tooltip});
  return p;
}

// A variant needs its content's signature when it is opened. sd-bus takes a "b" argument as an
// int, hence 1 or 0 in place of the bool.
int appendValue(sd_bus_message* m, const Prop& p) {
  int r = sd_bus_message_open_container(m, 'v', p.isText ? "s" : "b");
  if (r >= 0) r = p.isText ? sd_bus_message_append(m, "s", p.text.c_str()) : sd_bus_message_append(m, "b", p.on ? 1 : 0);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

bool wanted(const std::vector<std::string>& only, const char* name) {
  return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
}

// The outcome is left in r, which the caller tests before using the list. sd-bus hands over the
// array and its strings, so both are freed here after copying.
std::vector<std::string> readNames(sd_bus_message* m, int& r) {
  char** strv = nullptr;
  r = sd_bus_message_read_strv(m, &strv);
  std::vector<std::string> out;
  for (char** s = strv; s && *s; ++s) {
    out.emplace_back(*s);
    free(*s);
  }
  free(strv);
  return out;
}

// Setting err also yields a negative code, so a handler can return this result directly as its
// failure.
int noSuchItem(sd_bus_error* err) { return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "нет такого пункта меню"); }

}  // namespace

Result<void> DBusMenu::Export(sd_bus* bus) {
  // sd-bus keeps a pointer to this table, not a copy, so it must outlive the call. What a handler
  // appends must match the result signature given here.
  static const sd_bus_vtable vtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", getLayout, 0),
      SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", getGroupProperties, 0),
      SD_BUS_METHOD("GetProperty", "is", "v", getProperty, 0),
      SD_BUS_METHOD("Event", "isvu", "", event, 0),
      SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", eventGroup, 0),
      SD_BUS_METHOD("AboutToShow", "i", "b", aboutToShow, 0),
      SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", aboutToShowGroup, 0),
      SD_BUS_PROPERTY("Version", "u", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("TextDirection", "s", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Status", "s", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("IconThemePath", "as", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
      SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
      SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
      SD_BUS_VTABLE_END,
  };
  // The object must outlive this registration, since handlers get it back as a raw pointer. No
  // slot is requested, which ties the registration to the bus connection.
  int r = sd_bus_add_object_vtable(bus, nullptr, kPath, kIface, vtable, this);
  if (r < 0) return Fail(Errorf("меню не выставлено: {}", reason(-r)));
  return Ok();
}

// The text is stored before the bus is looked at, so without a bus the next reader of the layout
// still gets the new label.
void DBusMenu::SetLabel(sd_bus* bus, size_t item, const std::string& label) {
  if (item >= items_.size() || items_[item].label == label) return;
  items_[item].label = label;
  if (!bus) return;
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_signal(bus, &m, kPath, kIface, "ItemsPropertiesUpdated");
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(ia{sv})");
  if (r >= 0) r = sd_bus_message_open_container(m, 'r', "ia{sv}");
  if (r >= 0) r = sd_bus_message_append(m, "i", static_cast<int>(item + 1));
  if (r >= 0) r = appendProperties(m, static_cast<int>(item + 1), {"label"});
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_append(m, "a(ias)", 0);
  if (r >= 0) sd_bus_send(bus, m, nullptr);
  sd_bus_message_unref(m);
}

// The result says whether the id exists, not whether anything happened: a click on the root or
// another kind of event also gives true. The callback runs inside this call, before the panel gets
// its reply.
bool DBusMenu::handle(int id, const char* eventID) {
  if (!known(id)) return false;
  if (id == 0 || std::strcmp(eventID, "clicked") != 0) return true;
  const auto index = static_cast<size_t>(id - 1);
  // A disabled item or a separator does nothing, whoever clicks it.
  if (items_[index].enabled && !items_[index].separator && clicked_) clicked_(index);
  return true;
}

int DBusMenu::appendProperties(sd_bus_message* m, int id, const std::vector<std::string>& only) const {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  for (const Prop& p : propsOf(items_, id)) {
    if (r < 0 || !wanted(only, p.name)) continue;
    r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", p.name);
    if (r >= 0) r = appendValue(m, p);
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  return r < 0 ? r : sd_bus_message_close_container(m);
}

// Writes a node as id, properties and children, each child wrapped in a variant. With three items,
// parent 0 and depth 1 give the root with three children, depth 0 the root with an empty array,
// and parent 2 gives items[1] without children at any depth.
int DBusMenu::appendNode(sd_bus_message* m, int id, int depth, const std::vector<std::string>& only) const {
  int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
  if (r >= 0) r = sd_bus_message_append(m, "i", id);
  if (r >= 0) r = appendProperties(m, id, only);
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
  // Only the root has children; a depth of -1 means all levels.
  for (size_t i = 0; id == 0 && depth != 0 && i < items_.size() && r >= 0; ++i) {
    r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
    if (r >= 0) r = appendNode(m, static_cast<int>(i + 1), depth - 1, only);
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r < 0 ? r : sd_bus_message_close_container(m);
}

// Arguments are consumed in signature order, so the names come last. The parent is checked before
// a reply exists, so an unknown one gets only an error.
int DBusMenu::getLayout(sd_bus_message* m, void* p, sd_bus_error* err) {
  auto* self = static_cast<DBusMenu*>(p);
  int parent = 0, depth = 0;
  int r = sd_bus_message_read(m, "ii", &parent, &depth);
  if (r < 0) return r;
  auto only = readNames(m, r);
  if (r < 0) return r;
  if (!self->known(parent)) return noSuchItem(err);
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(m, &reply);
  if (r >= 0) r = sd_bus_message_append(reply, "u", self->revision_);
  if (r >= 0) r = self->appendNode(reply, parent, depth, only);
  // With a null bus the message's own bus is used. The unref below drops our reference whether or
  // not sending worked, and accepts null if no reply was created.
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int DBusMenu::getGroupProperties(sd_bus_message* m, void* p, sd_bus_error*) {
  auto* self = static_cast<DBusMenu*>(p);
  const void* data = nullptr;
  size_t size = 0;
  int r = sd_bus_message_read_array(m, 'i', &data, &size);
  if (r < 0) return r;
  // size counts bytes, so 12 bytes are three ids. The copy is needed because the list may be
  // filled in below.
  std::vector<int> ids(static_cast<const int32_t*>(data), static_cast<const int32_t*>(data) + size / sizeof(int32_t));
  auto only = readNames(m, r);
  if (r < 0) return r;
  // No ids means the whole menu with its root: three items give the ids 0 to 3. Unknown ids are
  // later left out without failing the call.
  if (ids.empty())
    for (size_t i = 0; i <= self->items_.size(); ++i) ids.push_back(static_cast<int>(i));
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(m, &reply);
  if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
  for (int id : ids) {
    if (r < 0 || !self->known(id)) continue;
    r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
    if (r >= 0) r = sd_bus_message_append(reply, "i", id);
    if (r >= 0) r = self->appendProperties(reply, id, only);
    if (r >= 0) r = sd_bus_message_close_container(reply);
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

// Only properties that propsOf gives for this item are found, so asking for a separator's label
// ends in the error after the loop.
int DBusMenu::getProperty(sd_bus_message* m, void* p, sd_bus_error* err) {
  auto* self = static_cast<DBusMenu*>(p);
  int id = 0;
  const char* name = nullptr;
  int r = sd_bus_message_read(m, "is", &id, &name);
  if (r < 0) return r;
  if (!self->known(id)) return noSuchItem(err);
  for (const Prop& prop : propsOf(self->items_, id)) {
    if (std::strcmp(prop.name, name) != 0) continue;
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = appendValue(reply, prop);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }
  return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "у пункта меню нет такого свойства");
}

int DBusMenu::event(sd_bus_message* m, void* p, sd_bus_error* err) {
  int id = 0;
  const char* eventID = nullptr;
  int r = sd_bus_message_read(m, "is", &id, &eventID);
  if (r < 0) return r;
  // The event's data and time mean nothing to us.
  if (!static_cast<DBusMenu*>(p)->handle(id, eventID)) return noSuchItem(err);
  return sd_bus_reply_method_return(m, "");
}

int DBusMenu::eventGroup(sd_bus_message* m, void* p, sd_bus_error*) {
  auto* self = static_cast<DBusMenu*>(p);
  std::vector<int> unknown;
  int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
  // Entering a struct returns 0 at the end of the array, which ends the loop without counting as
  // an error.
  while (r >= 0 && (r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
    int id = 0;
    const char* eventID = nullptr;
    r = sd_bus_message_read(m, "is", &id, &eventID);
    // An unknown id does not stop the batch: it is collected for the reply and later events still
    // run.
    if (r >= 0 && !self->handle(id, eventID)) unknown.push_back(id);
    // The unused data and time must be skipped, because a container can be left only once it is
    // read to its end.
    if (r >= 0) r = sd_bus_message_skip(m, "vu");
    if (r >= 0) r = sd_bus_message_exit_container(m);
  }
  if (r < 0) return r;
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(m, &reply);
  if (r >= 0) r = sd_bus_message_append_array(reply, 'i', unknown.data(), unknown.size() * sizeof(int32_t));
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int DBusMenu::aboutToShow(sd_bus_message* m, void* p, sd_bus_error* err) {
  int id = 0;
  int r = sd_bus_message_read(m, "i", &id);
  if (r < 0) return r;
  if (!static_cast<DBusMenu*>(p)->known(id)) return noSuchItem(err);
  return sd_bus_reply_method_return(m, "b", 0);  // the layout never changes
}

// Replies with two arrays: the items whose layout needs a new read, which is always empty, and the
// ids that name no item.
int DBusMenu::aboutToShowGroup(sd_bus_message* m, void* p, sd_bus_error*) {
  auto* self = static_cast<DBusMenu*>(p);
  const void* data = nullptr;
  size_t size = 0;
  int r = sd_bus_message_read_array(m, 'i', &data, &size);
  if (r < 0) return r;
  std::vector<int> unknown;
  for (size_t i = 0; i < size / sizeof(int32_t); ++i) {
    const int id = static_cast<const int32_t*>(data)[i];
    if (!self->known(id)) unknown.push_back(id);
  }
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(m, &reply);
  if (r >= 0) r = sd_bus_message_append(reply, "ai", 0);
  if (r >= 0) r = sd_bus_message_append_array(reply, 'i', unknown.data(), unknown.size() * sizeof(int32_t));
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

// One getter serves the four properties declared in Export. The last return is the fallback, so a
// property added to that table needs its own test above it, or it is answered as a string array.
int DBusMenu::property(sd_bus*, const char*, const char*, const char* name, sd_bus_message* reply, void*,
                       sd_bus_error*) {
  const std::string_view n = name;
  if (n == "Version") return sd_bus_message_append(reply, "u", 3u);
  if (n == "TextDirection") return sd_bus_message_append(reply, "s", "ltr");
  if (n == "Status") return sd_bus_message_append(reply, "s", "normal");
  return sd_bus_message_append(reply, "as", 0);  // IconThemePath
}

}  // namespace zm::platform::linux_impl

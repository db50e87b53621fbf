// The tray icon as a StatusNotifierItem on the session bus: the item at
// /StatusNotifierItem, its menu as dbusmenu, registered with the panel's
// StatusNotifierWatcher whenever one (re)appears.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/linux/dbus_menu.hpp"
#include "platform/linux/os_error.hpp"
#include "platform/tray.hpp"

namespace zm::platform {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kNotifications = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";

// sd-bus returns failures as negative errno values, so the sign is turned before the text is
// looked up: -2 becomes 2, ENOENT.
std::string busText(int r) { return linux_impl::reason(-r); }

// Where sd-bus would look for the session's bus: without one the program
// stays headless without loading the bus code at all.
bool sessionBusNamed() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // The default address is a socket named bus in the runtime folder. Only its presence is tested
  // here; whether something answers on it shows in sd_bus_open_user.
  struct stat st {};
  return runtime && *runtime && ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0;
}

// The item's pixmaps: width, height and ARGB32 in network byte order.
std::vector<std::pair<int, std::vector<uint8_t>>> pixmaps(const std::function<std::vector<Icon>()>& icons) {
  std::vector<std::pair<int, std::vector<uint8_t>>> out;
  if (!icons) return out;
  for (const auto& icon : icons()) {
    std::vector<uint8_t> bytes;
    bytes.reserve(icon.argb.size() * 4);
    // Shifting the value gives the same order on every host, highest byte first: 0xFF102030 goes
    // out as FF 10 20 30.
    for (uint32_t px : icon.argb)
      for (int shift : {24, 16, 8, 0}) bytes.push_back(static_cast<uint8_t>(px >> shift));
    out.emplace_back(icon.side, std::move(bytes));
  }
  return out;
}

// All bus work after Export belongs to the thread inside Run, since an sd_bus connection must not
// be used by two threads at once. SetLabel, Quit and Notify therefore only queue a request under
// mu_ and wake that thread through the eventfd; takeRequests carries the requests out on the next
// turn of the loop.
class SniTray final : public Tray {
 public:
  // Takes ownership of bus and wake. The icons are asked for once, here, and kept as bytes. Both
  // menu_ and pixmaps_ read spec_, not the parameter, which has been moved from by then.
  SniTray(TraySpec spec, sd_bus* bus, int wake)
      : spec_(std::move(spec)), bus_(bus), wake_(wake), menu_(spec_.items), pixmaps_(pixmaps(spec_.icons)) {}
  // The bus may be gone already, closed by processBus; the eventfd is open for the object's whole
  // life.
  ~SniTray() override {
    if (bus_) sd_bus_flush_close_unref(bus_);
    ::close(wake_);
  }

  // Must succeed before Run: it puts the item and its menu on the bus and starts the search for a
  // watcher.
  Result<void> Export();
  void Run(std::function<void(size_t)> clicked) override;
  void SetLabel(size_t item, std::string label) override {
    std::lock_guard lk(mu_);
    labels_.emplace_back(item, std::move(label));
    poke();
  }
  void Quit() override {
    std::lock_guard lk(mu_);
    quit_ = true;
    poke();
  }
  void Notify(std::string title, std::string text) override {
    std::lock_guard lk(mu_);
    notices_.emplace_back(std::move(title), std::move(text));
    poke();
  }

 private:
  // Adds one to the eventfd's counter, so several pokes before the loop wakes merge into one. The
  // result can be ignored: the write would fail on a full counter, and then the descriptor is
  // readable anyway.
  void poke() {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  void log(const std::string& text) const {
    if (spec_.log) spec_.log(text);
  }
  // Applies what other threads asked for; false once told to quit.
  bool takeRequests();
  void processBus();
  void waitForWork();
  void registerWith(const std::string& watcher);
  void notify(const std::string& title, const std::string& text);

  // Plain functions, as sd-bus takes C callbacks; the object comes back through the userdata
  // pointer. The signal and reply handlers run inside sd_bus_process, so on Run's thread and
  // without mu_ held.
  static int onOwnerChanged(sd_bus_message* m, void* self, sd_bus_error*);
  static int onOwner(sd_bus_message* m, void* self, sd_bus_error*);
  static int onRegistered(sd_bus_message* m, void* self, sd_bus_error*);
  static int onNotified(sd_bus_message* m, void* self, sd_bus_error*);
  static int itemProperty(sd_bus*, const char*, const char*, const char* name, sd_bus_message* reply, void* self,
                          sd_bus_error*);
  static int ignore(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }
  int appendPixmaps(sd_bus_message* m, bool mine) const;

  // Has to stay declared above menu_ and pixmaps_: members are built in this order, and those two
  // are made from it.
  TraySpec spec_;
  // Null once the session's bus has closed; the loop keeps running without it.
  sd_bus* bus_;
  int wake_;
  linux_impl::DBusMenu menu_;
  std::vector<std::pair<int, std::vector<uint8_t>>> pixmaps_;
  std::string name_;
  std::string watcher_;  // the watcher that holds our registration

  // Guards the two queues and the flag below, and nothing else.
  std::mutex mu_;
  std::vector<std::pair<size_t, std::string>> labels_;
  std::vector<std::pair<std::string, std::string>> notices_;
  bool quit_ = false;
};

Result<void> SniTray::Export() {
  // Static because sd-bus keeps a pointer to the table instead of a copy, so it has to outlive the
  // registration.
  static const sd_bus_vtable vtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("Category", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Id", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Title", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Status", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("WindowId", "i", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("IconThemePath", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("IconName", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("IconPixmap", "a(iiay)", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("OverlayIconName", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("AttentionIconName", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("AttentionMovieName", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("ItemIsMenu", "b", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Menu", "o", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      // Clicks on the icon itself open the menu (ItemIsMenu): these do nothing.
      SD_BUS_METHOD("ContextMenu", "ii", "", ignore, 0),
      SD_BUS_METHOD("Activate", "ii", "", ignore, 0),
      SD_BUS_METHOD("SecondaryActivate", "ii", "", ignore, 0),
      SD_BUS_METHOD("Scroll", "is", "", ignore, 0),
      SD_BUS_SIGNAL("NewTitle", "", 0),
      SD_BUS_SIGNAL("NewIcon", "", 0),
      SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
      SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
      SD_BUS_SIGNAL("NewToolTip", "", 0),
      SD_BUS_SIGNAL("NewStatus", "s", 0),
      SD_BUS_VTABLE_END,
  };
  // The process number keeps two running programs apart: process 4321 asks for
  // org.kde.StatusNotifierItem-4321-1.
  name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  int r = sd_bus_request_name(bus_, name_.c_str(), 0);
  if (r < 0) return Fail(Errorf("имя {} на шине не получено: {}", name_, busText(r)));
  // The object's address is handed to sd-bus here and in the calls below, so it must not move
  // while the bus is open; OpenTray keeps it on the heap. No slot is asked for, which ties the
  // registration to the life of the connection.
  r = sd_bus_add_object_vtable(bus_, nullptr, kItemPath, kItemIface, vtable, this);
  if (r < 0) return Fail(Errorf("значок не выставлен: {}", busText(r)));
  if (auto m = menu_.Export(bus_); !m) return m;
  // The panel's watcher may come, go and come back: each new one gets us.
  r = sd_bus_add_match(bus_, nullptr,
                       "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                       "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.kde.StatusNotifierWatcher'",
                       onOwnerChanged, this);
  // The signal is subscribed to first and the present owner asked for second: a watcher that
  // starts in between is then still noticed. If both report the same one, registerWith drops the
  // repeat.
  if (r >= 0)
    r = sd_bus_call_method_async(bus_, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "GetNameOwner", onOwner, this, "s", kWatcher);
  if (r < 0) return Fail(Errorf("панель не найти: {}", busText(r)));
  return Ok();
}

// Blocks until Quit. Requests are taken before the first wait, so those made before Run are not
// lost, and the bus is drained before each wait, because messages sd-bus has already read into
// memory would not make its descriptor readable again.
void SniTray::Run(std::function<void(size_t)> clicked) {
  menu_.OnClick(std::move(clicked));
  while (takeRequests()) {
    processBus();
    waitForWork();
  }
}

bool SniTray::takeRequests() {
  std::vector<std::pair<size_t, std::string>> labels;
  std::vector<std::pair<std::string, std::string>> notices;
  {
    std::lock_guard lk(mu_);
    // Quit goes first: labels and notices still in the queues are dropped.
    if (quit_) return false;
    // Swapped out so that the lock is free during the bus calls below and callers on other threads
    // do not wait for them. Order is kept, so of two labels for one item the later one stays.
    labels.swap(labels_);
    notices.swap(notices_);
  }
  for (const auto& [item, text] : labels) menu_.SetLabel(bus_, item, text);
  for (const auto& [title, text] : notices) notify(title, text);
  return true;
}

// Through the desktop's notification service; the answer is not waited for.
void SniTray::notify(const std::string& title, const std::string& text) {
  // Without a bus the notice is dropped silently.
  if (!bus_) return;
  // After the program's title come 0 for a new notification rather than a replaced one, the id as
  // the icon name, the title and the text. The next two zeros are the lengths of the empty actions
  // array and hints dictionary, and -1 leaves the display time to the service.
  int r = sd_bus_call_method_async(bus_, nullptr, kNotifications, kNotificationsPath, kNotifications, "Notify",
                                   onNotified, this, "susssasa{sv}i", spec_.title.c_str(), 0u, spec_.id.c_str(),
                                   title.c_str(), text.c_str(), 0u, 0u, -1);
  if (r < 0) log("трей: уведомление не отправлено: " + busText(r));
}

// Runs the callbacks for whatever has arrived, and notices the end of the connection.
void SniTray::processBus() {
  if (!bus_) return;
  int r;
  // Each call handles at most one step and returns a positive number while there was something to
  // do, 0 when nothing is left and a negative errno on failure.
  while ((r = sd_bus_process(bus_, nullptr)) > 0) {
  }
  if (r >= 0 && sd_bus_is_open(bus_) > 0) return;
  // The session's bus is gone; the program goes on without an icon.
  log("трей: сессия D-Bus закрылась, значка больше нет");
  sd_bus_flush_close_unref(bus_);
  // From here waitForWork watches the eventfd alone, so Run still answers to Quit.
  bus_ = nullptr;
}

// Sleeps until another thread pokes, the bus has traffic, or sd-bus has a deadline of its own to
// handle, such as a call left unanswered.
void SniTray::waitForWork() {
  // poll skips an entry whose descriptor is -1.
  pollfd fds[2] = {{wake_, POLLIN, 0}, {-1, 0, 0}};
  int timeout = -1;
  if (bus_) {
    // Asked anew each time, as the wanted events change: sd-bus also waits for writability while
    // it has unsent output.
    fds[1] = {sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0};
    uint64_t until = 0;
    // The deadline is an absolute CLOCK_MONOTONIC time in microseconds, and UINT64_MAX means none,
    // which leaves the wait endless.
    if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      const uint64_t nowUs = uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000;
      // Rounded up to whole milliseconds: 400 µs left gives 1 ms, where rounding down would give 0
      // and spin the loop until the deadline. The cap of 60000 keeps the value within int; waking
      // early is harmless, since the next turn works it out again.
      timeout = until <= nowUs ? 0 : static_cast<int>(std::min<uint64_t>((until - nowUs + 999) / 1000, 60000));
    }
  }
  if (::poll(fds, bus_ ? 2 : 1, timeout) > 0 && (fds[0].revents & POLLIN)) {
    // Reading resets the counter; left unread, it would make every later poll return at once. No
    // request is lost by it, as each is queued before its poke and takeRequests runs next.
    uint64_t n;
    (void)!::read(wake_, &n, sizeof n);
  }
}

// Takes the watcher's current owner on the bus, or an empty string when there is none.
void SniTray::registerWith(const std::string& watcher) {
  if (watcher == watcher_) return;  // that one has us already
  // Noted before the answer comes, so a second report of the same owner sends nothing. A refusal
  // is therefore only logged, and the next attempt waits for a change of owner. An empty name is
  // noted too, so that the next watcher counts as new.
  watcher_ = watcher;
  if (watcher.empty()) return;
  int r = sd_bus_call_method_async(bus_, nullptr, watcher.c_str(), kWatcherPath, kWatcher, "RegisterStatusNotifierItem",
                                   onRegistered, this, "s", name_.c_str());
  if (r < 0) log("трей: значок не отправлен панели: " + busText(r));
}

// The signal carries the name, its old owner and its new one; the new one is empty when the
// watcher has left.
int SniTray::onOwnerChanged(sd_bus_message* m, void* p, sd_bus_error*) {
  const char *name = nullptr, *from = nullptr, *to = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &from, &to) >= 0) static_cast<SniTray*>(p)->registerWith(to ? to : "");
  return 0;
}

int SniTray::onOwner(sd_bus_message* m, void* p, sd_bus_error*) {
  const char* owner = nullptr;
  // No watcher yet is no error: it is awaited.
  if (!sd_bus_message_is_method_error(m, nullptr) && sd_bus_message_read(m, "s", &owner) >= 0 && owner)
    static_cast<SniTray*>(p)->registerWith(owner);
  return 0;
}

// The watcher's answer to RegisterStatusNotifierItem; it only decides what is logged.
int SniTray::onRegistered(sd_bus_message* m, void* p, sd_bus_error*) {
  auto* self = static_cast<SniTray*>(p);
  if (const sd_bus_error* e = sd_bus_message_get_error(m))
    self->log(std::string("трей: панель не приняла значок: ") + (e->message ? e->message : e->name));
  else
    self->log("трей: значок показан");
  return 0;
}

int SniTray::onNotified(sd_bus_message* m, void* p, sd_bus_error*) {
  const sd_bus_error* e = sd_bus_message_get_error(m);
  if (!e) return 0;
  // A desktop without a notification service simply has none to show.
  const bool noService = sd_bus_error_has_name(e, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
                         sd_bus_error_has_name(e, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
  if (noService) return 0;
  static_cast<SniTray*>(p)->log(std::string("трей: уведомление не показано: ") + (e->message ? e->message : e->name));
  return 0;
}

// Writes the icons as an array of (width, height, bytes), both sizes being the icon's side. With
// mine false the array is empty but still has its type, which the overlay, attention and tooltip
// pictures need. After a failure r stays negative and nothing more is appended.
int SniTray::appendPixmaps(sd_bus_message* m, bool mine) const {
  int r = sd_bus_message_open_container(m, 'a', "(iiay)");
  for (const auto& [side, bytes] : pixmaps_) {
    if (r < 0 || !mine) break;
    r = sd_bus_message_open_container(m, 'r', "iiay");
    if (r >= 0) r = sd_bus_message_append(m, "ii", side, side);
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', bytes.data(), bytes.size());
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  return r < 0 ? r : sd_bus_message_close_container(m);
}

// The one getter behind every property in the vtable. What a branch appends must match the type
// declared there, and names without a branch get an empty string, so a new property of another
// type needs its own line above that fallback.
int SniTray::itemProperty(sd_bus*, const char*, const char*, const char* name, sd_bus_message* reply, void* p,
                          sd_bus_error*) {
  const auto* self = static_cast<SniTray*>(p);
  const std::string_view n = name;
  if (n == "Category") return sd_bus_message_append(reply, "s", "ApplicationStatus");
  if (n == "Id") return sd_bus_message_append(reply, "s", self->spec_.id.c_str());
  if (n == "Title") return sd_bus_message_append(reply, "s", self->spec_.title.c_str());
  if (n == "Status") return sd_bus_message_append(reply, "s", "Active");
  if (n == "WindowId") return sd_bus_message_append(reply, "i", 0);
  if (n == "IconPixmap") return self->appendPixmaps(reply, true);
  if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return self->appendPixmaps(reply, false);
  if (n == "ItemIsMenu") return sd_bus_message_append(reply, "b", 1);
  if (n == "Menu") return sd_bus_message_append(reply, "o", linux_impl::DBusMenu::kPath);
  if (n != "ToolTip") return sd_bus_message_append(reply, "s", "");  // the icon goes by pixmaps, not by name
  // The tooltip's four parts in order: icon name, pictures, title, text. Only the title is filled.
  int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
  if (r >= 0) r = sd_bus_message_append(reply, "s", "");
  if (r >= 0) r = self->appendPixmaps(reply, false);
  if (r >= 0) r = sd_bus_message_append(reply, "ss", self->spec_.tooltip.c_str(), "");
  return r < 0 ? r : sd_bus_message_close_container(reply);
}

}  // namespace

Result<std::unique_ptr<Tray>> OpenTray(TraySpec spec) {
  if (!sessionBusNamed()) return Fail("нет сессии D-Bus");
  sd_bus* bus = nullptr;
  int r = sd_bus_open_user(&bus);
  if (r < 0) return Fail(Errorf("нет сессии D-Bus: {}", busText(r)));
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    // No tray owns the connection yet, so it is closed by hand.
    sd_bus_flush_close_unref(bus);
    return Fail(linux_impl::osError("eventfd", "", errno));
  }
  // From here the tray owns both handles, and a failed Export releases them through its
  // destructor.
  auto tray = std::make_unique<SniTray>(std::move(spec), bus, wake);
  if (auto e = tray->Export(); !e) return Fail(e.error());
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace zm::platform

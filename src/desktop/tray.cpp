/*
 * Runs the tray icon's menu, status line and notifications, and ends them together on quit. A
 * click only puts the item's number into a mailbox; a menu task takes the numbers out and runs the
 * handlers, so a slow handler does not hold up the tray's own loop. The system's stop request puts
 * in the same quit item, so both ways out share one path. Teardown depends on its order: the tasks
 * are joined, then the notifications detached, and only then is the tray destroyed.
 */
#include "desktop/tray.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "desktop/icons.hpp"
#include "platform/system.hpp"

namespace zm::desktop {
namespace {

platform::TraySpec spec(const LoggerPtr& logger) {
  platform::TraySpec s;
  s.id = "zenvir-mostin";
  s.title = s.tooltip = "Зенвир Мостин";
  s.icons = TrayIcons;
  // Rows stand in MenuItem order, because menuTask compares the number of a chosen item with those
  // constants: 3 is the update check, 5 the exit.
  s.items = {
      {"Состояние…", "", false},
      {"Открыть настройки", "Страница настроек в браузере"},
      {"", "", true, true},
      {"Проверить обновления", ""},
      {"", "", true, true},
      {"Выход", "Остановить Зенвир Мостин"},
  };
  if (logger) s.log = [logger](const std::string& text) { logger->Print(text); };
  return s;
}

// Chosen items waiting for the menu task, and the end of waits.
class Mailbox {
 public:
  void Push(size_t item) {
    std::lock_guard lk(mu_);
    items_.push_back(item);
    cv_.notify_all();
  }
  size_t Next() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !items_.empty(); });
    size_t item = items_.front();
    items_.pop_front();
    return item;
  }
  // Waits up to d; false once Close was called.
  bool Pause(Duration d) {
    std::unique_lock lk(mu_);
    return !cv_.wait_for(lk, d, [&] { return closed_; });
  }
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<size_t> items_;
  bool closed_ = false;
};

// The tray as tasks that outlive it may reach it: gone once detached.
class Notices {
 public:
  explicit Notices(platform::Tray* tray) : tray_(tray) {}
  void Show(const std::string& title, const std::string& text) {
    std::lock_guard lk(mu_);
    // Shown under the lock, so Detach waits for a notification in progress and none reaches the
    // tray after Detach has returned.
    if (tray_) tray_->Notify(title, text);
  }
  void Detach() {
    std::lock_guard lk(mu_);
    tray_ = nullptr;
  }

 private:
  std::mutex mu_;
  platform::Tray* tray_;
};

// Runs the handlers of chosen items in turn, until "Выход".
void menuTask(const TrayHandlers& h, Mailbox& chosen, platform::Tray* tray, std::shared_ptr<Notices> notices) {
  Notify notify = [notices](const std::string& title, const std::string& text) { notices->Show(title, text); };
  for (;;) {
    const size_t item = chosen.Next();
    if (item == ItemOpenSettings && h.OpenSettings) h.OpenSettings();
    if (item == ItemCheckUpdate && h.CheckUpdate) h.CheckUpdate(notify);
    // Items queued behind the quit item are not handled.
    if (item != ItemQuit) continue;
    if (h.Quit) h.Quit();
    if (tray) tray->Quit();
    return;
  }
}

void statusTask(const TrayHandlers& h, Mailbox& stop, platform::Tray& tray, Duration period) {
  // The label is set before the first wait, so it does not stay empty for a whole period.
  do tray.SetLabel(ItemStatus, h.StatusText());
  while (stop.Pause(period));
}

}  // namespace

TrayOptions SystemTray(LoggerPtr logger) {
  TrayOptions o;
  o.open = platform::OpenTray;
  o.waitForStop = platform::WaitForStopRequest;
  o.endWait = platform::RequestStop;
  o.logger = std::move(logger);
  return o;
}

void RunTray(TrayHandlers h, std::function<void()> start, TrayOptions opts) {
  std::unique_ptr<platform::Tray> tray;
  if (auto opened = opts.open(spec(opts.logger))) tray = std::move(*opened);
  else if (opts.logger) opts.logger->Printf("трей: {}; Мостин работает без значка", opened.error());

  Mailbox chosen, statusStop;
  auto notices = std::make_shared<Notices>(tray.get());
  std::thread menu([&] { menuTask(h, chosen, tray.get(), notices); });
  // A stop asked by the system is "Выход" too.
  std::thread stopWatch([&] {
    opts.waitForStop();
    chosen.Push(ItemQuit);
  });
  std::thread status;
  if (tray && h.StatusText) status = std::thread([&] { statusTask(h, statusStop, *tray, opts.statusPeriod); });
  if (start) start();

  if (tray) tray->Run([&](size_t item) { chosen.Push(item); });
  menu.join();
  statusStop.Close();
  if (status.joinable()) status.join();
  // After a quit from the menu the stop watcher is still waiting, and this lets it return. It then
  // pushes an item nobody reads, so chosen must outlive the join below.
  opts.endWait();
  stopWatch.join();
  notices->Detach();
}

}  // namespace zm::desktop

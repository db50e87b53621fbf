// The tray icon with its menu and status line. It knows nothing of the rest
// of the program: it gets the handlers and a start callback.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "core/logger.hpp"
#include "core/time.hpp"
#include "platform/tray.hpp"

namespace zm::desktop {

// Tells the user something in a desktop notification from the tray, where
// there is one; safe to keep and call after the tray has gone.
using Notify = std::function<void(const std::string& title, const std::string& text)>;

struct TrayHandlers {
  std::function<void()> OpenSettings;       // "Открыть настройки"
  std::function<void(Notify)> CheckUpdate;  // "Проверить обновления"; tells its result through Notify
  std::function<void()> Quit;               // "Выход", and the system's stop request
  std::function<std::string()> StatusText;  // every statusPeriod; none: no status line refresh
};

// The menu, top to bottom.
enum MenuItem : size_t { ItemStatus, ItemOpenSettings, ItemSeparator1, ItemCheckUpdate, ItemSeparator2, ItemQuit };

struct TrayOptions {
  std::function<Result<std::unique_ptr<platform::Tray>>(platform::TraySpec)> open;
  // Returns when the system asks the program to stop; endWait lets it return.
  std::function<void()> waitForStop, endWait;
  Duration statusPeriod = std::chrono::seconds(3);
  LoggerPtr logger;
};

// The system's tray and stop requests.
TrayOptions SystemTray(LoggerPtr logger);

// Shows the icon and runs the tray on the calling thread until "Выход" in
// the menu or the system's stop request, each of which runs Quit first.
// Without a tray on this desktop it only waits for the stop request (and
// notifications go nowhere). Clicks are handled one at a time on a task of
// their own.
void RunTray(TrayHandlers handlers, std::function<void()> start, TrayOptions opts);

}  // namespace zm::desktop

// The work the tray and the desktop entries add to a start, timed in the
// process: refreshing the autostart entry and the launcher, opening the tray
// item on the session bus (DBUS_SESSION_BUS_ADDRESS, with a panel's watcher
// on it) and the time until the watcher has taken it. Each is repeated and
// the fastest and the median run are printed. Run it with HOME and the XDG
// folders in a place of its own: it writes both entries there.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/icons.hpp"
#include "desktop/tray.hpp"
#include "platform/desktop_entries.hpp"

namespace {

using namespace std::chrono;
using Clock = steady_clock;

void report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%s: min %.2f ms, median %.2f ms over %zu runs\n", what, ms.front(), ms[ms.size() / 2], ms.size());
}

// Opens the tray, runs it until the watcher took the icon; both times.
std::pair<double, double> openAndRegister() {
  std::mutex mu;
  std::condition_variable cv;
  bool shown = false;
  zm::platform::TraySpec spec;
  spec.id = "zenvir-mostin-bench";
  spec.title = spec.tooltip = "Зенвир Мостин";
  spec.icons = zm::desktop::TrayIcons;
  spec.items = {{"Состояние…", "", false}, {"Выход"}};
  spec.log = [&](const std::string& line) {
    std::lock_guard lk(mu);
    shown = shown || line == "трей: значок показан";
    cv.notify_all();
  };
  const auto t0 = Clock::now();
  auto tray = zm::platform::OpenTray(spec);
  const auto t1 = Clock::now();
  if (!tray) {
    std::fprintf(stderr, "no tray: %s\n", tray.error().Text().c_str());
    std::exit(1);
  }
  std::thread loop([&] { (*tray)->Run([](size_t) {}); });
  {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, seconds(10), [&] { return shown; })) std::fprintf(stderr, "the panel did not take the icon\n");
  }
  const auto t2 = Clock::now();
  (*tray)->Quit();
  loop.join();
  return {duration<double, std::milli>(t1 - t0).count(), duration<double, std::milli>(t2 - t0).count()};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 30;
  std::vector<double> refresh, open, registered;
  auto autostart = zm::platform::SystemAutostart("ZenvirMostin", zm::desktop::ThemeIcons);
  auto shortcut = zm::platform::SystemShortcut("ZenvirMostin", zm::desktop::ThemeIcons);
  // Both entries exist, as on a desktop that uses them: each refresh reads them.
  if (!autostart->Enable() || !shortcut->Create()) std::fprintf(stderr, "the entries were not written\n");
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    (void)autostart->Refresh();
    (void)shortcut->Refresh();
    refresh.push_back(duration<double, std::milli>(Clock::now() - t0).count());
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
      auto [o, r] = openAndRegister();
      open.push_back(o);
      registered.push_back(r);
    }
  }
  report("autostart and launcher refresh", refresh);
  if (!open.empty()) {
    report("tray opened on the bus", open);
    report("tray opened and taken by the panel", registered);
  }
  return 0;
}

// The program's tray is its hidden window's message loop on the main thread:
// the system's stop requests reach the program there. The notification-area
// icon is not shown in this build; it belongs on the same window, through
// the loop's hooks (added once the window exists, its clicks arriving as
// messages of its own, removed before the window goes).
#include "platform/tray.hpp"

#include "platform/windows/main_window.hpp"

namespace zm::platform {
namespace {

class WindowTray final : public Tray {
 public:
  explicit WindowTray(TraySpec spec) : spec_(std::move(spec)) {}

  void Run(std::function<void(size_t)>) override {
    auto r = windows_impl::RunMainLoop({});
    if (!r && spec_.log)
      spec_.log("окно Мостина не создано, Windows не сможет попросить его завершиться: " + r.error().Text());
  }
  void SetLabel(size_t, std::string) override {}
  void Quit() override { windows_impl::EndMainLoop(); }
  void Notify(std::string, std::string) override {}

 private:
  TraySpec spec_;
};

}  // namespace

Result<std::unique_ptr<Tray>> OpenTray(TraySpec spec) { return std::make_unique<WindowTray>(std::move(spec)); }

}  // namespace zm::platform

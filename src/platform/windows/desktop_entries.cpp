// Autostart and the desktop shortcut are not made in this build: they read as
// absent and changing them fails with the reason.
#include "platform/desktop_entries.hpp"

namespace zm::platform {
namespace {

constexpr const char* kNotYet = "в этой сборке для Windows пока нет";

class NoAutostart final : public Autostart {
 public:
  Result<void> Enable() override { return Fail(Errorf("автозапуска {}", kNotYet)); }
  Result<void> Disable() override { return Ok(); }
  bool Enabled() override { return false; }
  Result<bool> Refresh() override { return false; }
};

class NoShortcut final : public Shortcut {
 public:
  bool Supported() override { return false; }
  bool Exists() override { return false; }
  Result<void> Create() override { return Fail(Errorf("ярлыка на рабочем столе {}", kNotYet)); }
  Result<void> Remove() override { return Ok(); }
  Result<bool> Refresh() override { return false; }
};

}  // namespace

std::shared_ptr<Autostart> SystemAutostart(std::string, IconFiles) { return std::make_shared<NoAutostart>(); }

std::shared_ptr<Shortcut> SystemShortcut(std::string, IconFiles) { return std::make_shared<NoShortcut>(); }

// A Linux package's menu entry; Windows has an installer instead.
Result<void> WriteMenuEntry(const std::filesystem::path&, const std::filesystem::path&, const std::vector<IconFile>&) {
  return Fail("пункт меню приложений пишет пакет для Linux");
}

}  // namespace zm::platform

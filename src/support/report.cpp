// What goes to support and in which forms.
#include "core/strings.hpp"
#include "support/support.hpp"

namespace zm::support {

namespace {

constexpr std::string_view kName = "Зенвир Мостин";

}  // namespace

std::string Report::Text() const {
  std::string out =
      fmt::format("Версия программы: {}\nКомпьютер: {} ({})\nID устройства: {}\n", Version, Computer, kName, DeviceID);
  // The comment is trimmed first, so one made of blanks adds no line.
  if (auto c = TrimSpace(Comment); !c.empty()) out += fmt::format("Комментарий: {}\n", c);
  out += "\n";
  out += Log;
  return out;
}

std::string Report::Summary() const {
  return fmt::format("Журнал {} с компьютера «{}», deviceId = {}, версия {}", kName, Computer, DeviceID, Version);
}

net::Query Report::Form(std::string_view siteKey) const {
  auto comment = TrimSpace(Comment);
  // The form has no field for the comment, so it is put on top of the log, with an empty line
  // between; without a comment the log goes unchanged.
  std::string log = comment.empty() ? Log : fmt::format("Комментарий: {}\n\n{}", comment, Log);
  // The headings that Text writes as lines travel here as separate fields.
  return {{"action", "zm_tsd_log"},
          {"key", std::string(siteKey)},
          {"app_version", Version},
          {"device", Computer},
          {"device_type", std::string(kName)},
          {"device_id", DeviceID},
          {"scan_mode", "—"},
          {"log", std::move(log)}};
}

}  // namespace zm::support

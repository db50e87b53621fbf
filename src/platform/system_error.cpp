#include "platform/system_error.hpp"

#include <optional>
#include <utility>

#include <boost/asio/error.hpp>
#include <fmt/format.h>

namespace zm::platform {
namespace {

struct Phrase {
  std::errc condition;
  std::string_view text;
};

constexpr Phrase kPhrases[] = {
    {std::errc::connection_refused, "в подключении отказано"},
    {std::errc::timed_out, "время ожидания истекло"},
    {std::errc::host_unreachable, "нет маршрута до узла"},
    {std::errc::network_unreachable, "сеть недоступна"},
    {std::errc::network_down, "сеть отключена"},
    {std::errc::connection_reset, "соединение сброшено другой стороной"},
    {std::errc::connection_aborted, "соединение прервано"},
    {std::errc::broken_pipe, "соединение разорвано"},
    {std::errc::not_connected, "нет соединения"},
    {std::errc::address_in_use, "адрес уже занят"},
    {std::errc::address_not_available, "адрес недоступен на этом компьютере"},
    {std::errc::no_such_file_or_directory, "нет такого файла или папки"},
    {std::errc::permission_denied, "нет доступа"},
    {std::errc::operation_not_permitted, "действие запрещено"},
    {std::errc::no_space_on_device, "на диске нет места"},
    {std::errc::file_too_large, "файл слишком большой"},
    {std::errc::read_only_file_system, "диск доступен только для чтения"},
    {std::errc::is_a_directory, "это папка, а не файл"},
    {std::errc::not_a_directory, "это не папка"},
    {std::errc::file_exists, "файл уже есть"},
    {std::errc::directory_not_empty, "папка не пуста"},
    {std::errc::filename_too_long, "слишком длинное имя файла"},
    {std::errc::too_many_files_open, "открыто слишком много файлов"},
    {std::errc::too_many_files_open_in_system, "в системе открыто слишком много файлов"},
    {std::errc::device_or_resource_busy, "устройство занято"},
    {std::errc::no_such_device, "устройство не найдено"},
    {std::errc::no_such_device_or_address, "устройство не найдено"},
    {std::errc::io_error, "ошибка ввода-вывода"},
    {std::errc::not_enough_memory, "не хватает памяти"},
    {std::errc::resource_unavailable_try_again, "ресурс временно занят"},
    {std::errc::operation_canceled, "действие отменено"},
    {std::errc::bad_file_descriptor, "файл или соединение уже закрыты"},
    {std::errc::invalid_argument, "неверный параметр"},
    {std::errc::text_file_busy, "файл программы занят"},
    {std::errc::executable_format_error, "файл не является программой"},
    {std::errc::cross_device_link, "файлы на разных дисках"},
    {std::errc::protocol_error, "ошибка протокола"},
};

std::optional<std::string_view> phrase(int errnoValue) {
  for (const auto& p : kPhrases)
    if (static_cast<int>(p.condition) == errnoValue) return p.text;
  return std::nullopt;
}

std::string withCode(std::optional<std::string_view> text, std::string_view code) {
  return fmt::format("{} [{}]", text.value_or("системная ошибка"), code);
}

// The program's word for each operation it names in a failure.
struct Operation {
  std::string_view op, text;
};

constexpr Operation kOperations[] = {
    {"open", "не удалось открыть"},
    {"read", "не удалось прочитать"},
    {"write", "не удалось записать"},
    {"close", "не удалось закрыть"},
    {"sync", "не удалось сохранить на диск"},
    {"rename", "не удалось переименовать"},
    {"remove", "не удалось удалить"},
    {"link", "не удалось создать ссылку"},
    {"stat", "не удалось проверить"},
    {"mkdir", "не удалось создать папку"},
    {"readdir", "не удалось прочитать папку"},
    {"readlink", "не удалось прочитать ссылку"},
    {"lock", "не удалось занять"},
    {"exec", "не удалось запустить"},
    {"set", "не удалось настроить"},
    {"socket", "не удалось открыть сокет"},
    {"dial udp", "не удалось выбрать маршрут к"},
    {"getifaddrs", "не удалось прочитать список адаптеров"},
    {"getsockopt", "не удалось прочитать параметры сокета"},
    {"tcflush", "не удалось очистить приём порта"},
    {"eventfd", "не удалось создать событие"},
};

std::string failure(std::string_view op, std::string_view what, const std::string& reason) {
  std::string_view said = op;
  for (const auto& o : kOperations)
    if (o.op == op) said = o.text;
  if (what.empty()) return fmt::format("{}: {}", said, reason);
  return fmt::format("{} {}: {}", said, what, reason);
}

// The network library's own codes, which no system table holds.
std::optional<std::string> asioReason(const boost::system::error_code& ec) {
  namespace e = boost::asio::error;
  if (ec == e::eof) return "соединение закрыто другой стороной";
  if (ec == e::host_not_found) return "адрес не найден [HOST_NOT_FOUND]";
  if (ec == e::host_not_found_try_again) return "служба имён не ответила [TRY_AGAIN]";
  if (ec == e::no_data) return "у имени нет адреса [NO_DATA]";
  if (ec == e::no_recovery) return "сбой службы имён [NO_RECOVERY]";
  if (ec == e::service_not_found) return "служба не найдена [EAI_SERVICE]";
  return std::nullopt;
}

}  // namespace

std::string SystemReason(const std::error_code& ec) {
  const auto cond = ec.default_error_condition();
  auto text = cond.category() == std::generic_category() ? phrase(cond.value()) : std::nullopt;
  if (ec.category() == std::generic_category()) return withCode(text, ErrnoName(ec.value()));
  if (ec.category() == std::system_category()) return withCode(text, SystemCodeName(ec.value()));
  return withCode(text, fmt::format("{} {}", ec.category().name(), ec.value()));
}

std::string SystemReason(const boost::system::error_code& ec) {
  if (auto own = asioReason(ec)) return *own;
  const auto cond = ec.default_error_condition();
  auto text = cond.category() == boost::system::generic_category() ? phrase(cond.value()) : std::nullopt;
  const auto& cat = ec.category();
  if (cat == boost::system::generic_category()) return withCode(text, ErrnoName(ec.value()));
  if (cat == boost::system::system_category()) return withCode(text, SystemCodeName(ec.value()));
  // A library's own failure (TLS, HTTP): its words are the only code there is.
  return withCode(text.value_or("ошибка обмена"), fmt::format("{}: {}", cat.name(), ec.message()));
}

std::string FailureText(std::string_view op, std::string_view what, const std::error_code& ec) {
  return failure(op, what, SystemReason(ec));
}

std::string FailureText(std::string_view op, std::string_view what, const boost::system::error_code& ec) {
  return failure(op, what, SystemReason(ec));
}

}  // namespace zm::platform

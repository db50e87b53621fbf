/*
 * Checks the Russian error texts built from system and library error codes. SystemReason turns a
 * code into a phrase, usually with the code's symbolic name in brackets, and FailureText puts the
 * attempted operation and its subject in front of such a reason.
 */
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <gtest/gtest.h>

#include "platform/system_error.hpp"

namespace zm::platform {
namespace {

// What users read instead of the system's English: a Russian phrase, and the
// system's code for support.
TEST(SystemError, RussianPhraseWithTheSystemsCode) {
  namespace e = boost::asio::error;
  // The last two rows are the fallbacks: a system code without its own phrase gets a general one
  // plus its name, and a library's code shows its category and message. A closed connection has no
  // bracketed code at all.
  struct Case {
    const char* name;
    boost::system::error_code ec;
    std::string want;
  } cases[] = {
      {"refused", e::connection_refused, "в подключении отказано [ECONNREFUSED]"},
      {"timed out", e::timed_out, "время ожидания истекло [ETIMEDOUT]"},
      {"no route", e::host_unreachable, "нет маршрута до узла [EHOSTUNREACH]"},
      {"host not found", e::host_not_found, "адрес не найден [HOST_NOT_FOUND]"},
      {"closed by the peer", e::eof, "соединение закрыто другой стороной"},
      {"address taken", e::address_in_use, "адрес уже занят [EADDRINUSE]"},
      {"no such file", {ENOENT, boost::system::system_category()}, "нет такого файла или папки [ENOENT]"},
      {"no access", {EACCES, boost::system::system_category()}, "нет доступа [EACCES]"},
      {"disk full", {ENOSPC, boost::system::system_category()}, "на диске нет места [ENOSPC]"},
      {"a folder", {EISDIR, boost::system::generic_category()}, "это папка, а не файл [EISDIR]"},
      {"unknown to the table", {EPROTONOSUPPORT, boost::system::system_category()}, "системная ошибка [EPROTONOSUPPORT]"},
      {"a library's own", boost::asio::ssl::error::stream_truncated, "ошибка обмена [asio.ssl.stream: stream truncated]"},
  };
  // The row's name is printed on failure, since two codes could fail with similar texts.
  for (const auto& c : cases) EXPECT_EQ(SystemReason(c.ec), c.want) << c.name;
  // A std::error_code must read the same as the Boost code in the "disk full" row.
  EXPECT_EQ(SystemReason(std::make_error_code(std::errc::no_space_on_device)), "на диске нет места [ENOSPC]");
}

TEST(SystemError, FailureNamesWhatWasTried) {
  std::error_code missing(ENOENT, std::system_category());
  EXPECT_EQ(FailureText("open", "/tmp/нет", missing), "не удалось открыть /tmp/нет: нет такого файла или папки [ENOENT]");
  // With an empty subject the operation alone names what failed, and no stray space precedes the
  // colon.
  EXPECT_EQ(FailureText("socket", "", std::error_code(EMFILE, std::system_category())),
            "не удалось открыть сокет: открыто слишком много файлов [EMFILE]");
  // An operation without a word of its own keeps the system's name.
  EXPECT_EQ(FailureText("ioctl", "/dev/ttyS0", std::error_code(ENOTTY, std::system_category())),
            "ioctl /dev/ttyS0: системная ошибка [ENOTTY]");
}

}  // namespace
}  // namespace zm::platform

// The system's failures in the user's words. One table turns the kinds of
// failure every platform has (refused, timed out, no route, no such file, no
// access, disk full, …) into Russian, keyed on portable conditions so every
// build says the same; the system's own code follows in brackets for
// support: «в подключении отказано [ECONNREFUSED]».
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include <boost/system/error_code.hpp>

namespace zm::platform {

// The failure's phrase and code; one the table does not know is named by its
// code alone.
std::string SystemReason(const std::error_code& ec);
// The same for the network library's codes (its own, such as an address
// that was not found or a peer that closed the connection, included).
std::string SystemReason(const boost::system::error_code& ec);

// "не удалось открыть /путь: нет такого файла или папки [ENOENT]": op is
// the operation as the system names it ("open", "read", "rename", …), what
// the file, port or address it was tried on ("" for none).
std::string FailureText(std::string_view op, std::string_view what, const std::error_code& ec);
std::string FailureText(std::string_view op, std::string_view what, const boost::system::error_code& ec);

// The platform's name for a system error code ("ECONNREFUSED").
std::string SystemCodeName(int code);
// The name of a C library error number ("ENOENT"), which on some systems is
// not a system error code.
std::string ErrnoName(int code);

}  // namespace zm::platform

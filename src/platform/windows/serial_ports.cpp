// COM ports. The list of present ports is not read in this build (an empty
// list); an opened port is already this process's alone, since the serial
// facility opens it without sharing.
#include <windows.h>

#include "platform/serial_port.hpp"
#include "platform/serial_ports.hpp"
#include "platform/windows/os_error.hpp"

namespace zm::platform {

Result<std::vector<std::string>> SystemSerialPorts() { return std::vector<std::string>{}; }

SerialOpenFailure ClassifySerialOpenError(boost::system::error_code ec) {
  if (ec.category() != boost::system::system_category()) return SerialOpenFailure::Other;
  switch (ec.value()) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
      return SerialOpenFailure::Busy;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_UNIT:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_INVALID_FUNCTION:
      return SerialOpenFailure::Missing;
    default:
      return SerialOpenFailure::Other;
  }
}

boost::system::error_code ClaimSerialPort(boost::asio::serial_port&) { return {}; }

Result<void> DiscardSerialInput(boost::asio::serial_port& port) {
  if (!::PurgeComm(port.native_handle(), PURGE_RXCLEAR)) return Fail(windows_impl::lastError("tcflush", ""));
  return Ok();
}

}  // namespace zm::platform

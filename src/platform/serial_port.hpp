// What an open serial port needs beyond the portable serial facility:
// exclusive use, input reset, and open errors sorted into busy and missing.
#pragma once

#include <string>

#include <boost/asio/serial_port.hpp>
#include <boost/system/error_code.hpp>

#include "core/error.hpp"

namespace zm::platform {

enum class SerialOpenFailure { Busy, Missing, Other };
// Busy: held by another program or no access; Missing: no such port.
SerialOpenFailure ClassifySerialOpenError(boost::system::error_code ec);

// Opens the named port (COM3, /dev/ttyUSB0) for this process alone, ready
// for the serial facility's settings; a port another program holds fails
// with a code that ClassifySerialOpenError calls Busy.
boost::system::error_code OpenSerialPort(boost::asio::serial_port& port, const std::string& name);

// Discards input the port received but nobody read.
Result<void> DiscardSerialInput(boost::asio::serial_port& port);

}  // namespace zm::platform

// What an open serial port needs beyond the portable serial facility:
// exclusive use, input reset, and open errors sorted into busy and missing.
#pragma once

#include <boost/asio/serial_port.hpp>
#include <boost/system/error_code.hpp>

#include "core/error.hpp"

namespace zm::platform {

enum class SerialOpenFailure { Busy, Missing, Other };
// Busy: held by another program or no access; Missing: no such port.
SerialOpenFailure ClassifySerialOpenError(boost::system::error_code ec);

// Takes the open port for this process alone; a port another program
// holds fails with a code that ClassifySerialOpenError calls Busy.
boost::system::error_code ClaimSerialPort(boost::asio::serial_port& port);

// Discards input the port received but nobody read.
Result<void> DiscardSerialInput(boost::asio::serial_port& port);

}  // namespace zm::platform

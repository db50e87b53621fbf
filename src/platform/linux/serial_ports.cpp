/*
 * Lists serial ports from the kernel's tty class folder, opens one for exclusive use and sorts the
 * reasons an open can fail. OpenSerialPort returns system error codes, the only category
 * ClassifySerialOpenError looks into; it reduces them to busy, missing or other.
 */
#include "platform/serial_port.hpp"
#include "platform/serial_ports.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "platform/linux/os_error.hpp"
#include "platform/linux/serial_ports.hpp"

namespace zm::platform {
namespace linux_impl {
namespace {

// At least one digit and nothing else may follow: "ttyS0" fits "ttyS", while "ttyS" alone and
// "ttySAC0" do not.
bool digitsAfter(const std::string& name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  for (size_t i = prefix.size(); i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  return true;
}

// The 8250 driver registers ttyS ports whether or not a UART answers; type 0
// is "no hardware".
bool hasUART(const std::filesystem::path& entry) {
  std::ifstream in(entry / "type");
  int type = 0;
  // A type file that is missing or unreadable counts as no hardware.
  return in >> type && type != 0;
}

}  // namespace

Result<std::vector<std::string>> ListTTYClass(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // A system without this folder simply has no ports, so the list is empty and not an error.
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) return Fail(osError("open", dir.string(), ec.value()));
  // A failed increment turns the iterator into the end one, so the loop stops as if finished; the
  // check of ec after it tells the two apart.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Only ttyS names need the hardware check, so the type file is not read for USB ports.
    bool serial = digitsAfter(name, "ttyUSB") || digitsAfter(name, "ttyACM") ||
                  (digitsAfter(name, "ttyS") && hasUART(it->path()));
    if (serial) out.push_back("/dev/" + name);
  }
  if (ec) return Fail(osError("readdir", dir.string(), ec.value()));
  return out;
}

}  // namespace linux_impl

Result<std::vector<std::string>> SystemSerialPorts() { return linux_impl::ListTTYClass("/sys/class/tty"); }

SerialOpenFailure ClassifySerialOpenError(boost::system::error_code ec) {
  // Codes of other categories may share numbers with errno values, so they are not compared.
  if (ec.category() != boost::system::system_category()) return SerialOpenFailure::Other;
  switch (ec.value()) {
    case EBUSY:
    case EACCES:
    case EPERM:
    // This is what flock gives in OpenSerialPort when another holder has the port.
    case EWOULDBLOCK:
      return SerialOpenFailure::Busy;
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTTY:
    case ENOTDIR:
    case EISDIR:
      return SerialOpenFailure::Missing;
    default:
      return SerialOpenFailure::Other;
  }
}

// On success the port is open, locked and exclusive; on any failure it is closed and the code says
// why.
boost::system::error_code OpenSerialPort(boost::asio::serial_port& port, const std::string& name) {
  boost::system::error_code ec;
  if (port.open(name, ec); ec) return ec;
  int fd = port.native_handle();
  // The advisory lock tells another copy of the program (and other programs
  // that lock ports); exclusive mode keeps the rest from opening it.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::ioctl(fd, TIOCEXCL) != 0) {
    // Must come before close, which may change errno. Closing also drops the lock if only the
    // ioctl failed.
    ec.assign(errno, boost::system::system_category());
    boost::system::error_code ignored;
    port.close(ignored);
  }
  return ec;
}

// Drops bytes received but not yet read; output still waiting to be sent is untouched.
Result<void> DiscardSerialInput(boost::asio::serial_port& port) {
  if (::tcflush(port.native_handle(), TCIFLUSH) != 0) return Fail(linux_impl::osError("tcflush", "", errno));
  return Ok();
}

}  // namespace zm::platform

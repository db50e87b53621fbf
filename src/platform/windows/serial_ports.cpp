// COM ports: the list from the registry's SERIALCOMM map, opened for this
// process alone (COM ports do not share) and set up so that reads return
// what has come once a byte is there, as the serial facility expects.
#include "platform/windows/serial_ports.hpp"

#include "platform/serial_port.hpp"
#include "platform/serial_ports.hpp"
#include "platform/windows/os_error.hpp"
#include "platform/windows/wide.hpp"

namespace zm::platform {
namespace windows_impl {
namespace {

// A REG_SZ value as text; its stored length may or may not count the ending nulls.
std::string portName(const std::vector<wchar_t>& data, DWORD bytes) {
  std::wstring_view v(data.data(), bytes / sizeof(wchar_t));
  while (!v.empty() && v.back() == L'\0') v.remove_suffix(1);
  return Narrow(v);
}

}  // namespace

Result<std::vector<std::string>> ReadPortNames(HKEY root, const wchar_t* subkey) {
  std::vector<std::string> out;
  HKEY key = nullptr;
  LONG err = ::RegOpenKeyExW(root, subkey, 0, KEY_QUERY_VALUE, &key);
  if (err == ERROR_FILE_NOT_FOUND) return out;
  if (err != ERROR_SUCCESS) return Fail(winError("open", Narrow(subkey), static_cast<DWORD>(err)));
  DWORD nameMax = 0, dataMax = 0;
  err = ::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &nameMax, &dataMax,
                           nullptr, nullptr);
  if (err != ERROR_SUCCESS) {
    ::RegCloseKey(key);
    return Fail(winError("read", Narrow(subkey), static_cast<DWORD>(err)));
  }
  std::vector<wchar_t> name(nameMax + 1), data(dataMax / sizeof(wchar_t) + 1);
  for (DWORD i = 0;; ++i) {
    DWORD nameLen = static_cast<DWORD>(name.size()), bytes = static_cast<DWORD>(data.size() * sizeof(wchar_t)), type = 0;
    err = ::RegEnumValueW(key, i, name.data(), &nameLen, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &bytes);
    if (err == ERROR_NO_MORE_ITEMS) break;
    // A value that changed size since the count, or is not text, is skipped.
    if (err != ERROR_SUCCESS || type != REG_SZ) continue;
    if (auto port = portName(data, bytes); !port.empty()) out.push_back(std::move(port));
  }
  ::RegCloseKey(key);
  return out;
}

}  // namespace windows_impl

Result<std::vector<std::string>> SystemSerialPorts() {
  return windows_impl::ReadPortNames(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM");
}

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
    // Opened, but the port's line settings cannot be read: not a serial port.
    case ERROR_INVALID_HANDLE:
    case ERROR_NOT_SUPPORTED:
      return SerialOpenFailure::Missing;
    default:
      return SerialOpenFailure::Other;
  }
}

namespace {

// Binary, nothing dropped or replaced, errors not halting the port; reads
// wait for one byte and then return what there is.
DWORD prepare(HANDLE h) {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(h, &dcb)) return ::GetLastError();
  dcb.fBinary = TRUE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
  dcb.fErrorChar = FALSE;
  if (!::SetCommState(h, &dcb)) return ::GetLastError();
  COMMTIMEOUTS t{};
  t.ReadIntervalTimeout = 1;
  if (!::SetCommTimeouts(h, &t)) return ::GetLastError();
  return ERROR_SUCCESS;
}

}  // namespace

boost::system::error_code OpenSerialPort(boost::asio::serial_port& port, const std::string& name) {
  // COM10 and above are reachable only through the device namespace.
  std::wstring path = name.starts_with("\\") ? windows_impl::Widen(name) : L"\\\\.\\" + windows_impl::Widen(name);
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) return windows_impl::winCode(::GetLastError());
  boost::system::error_code ec;
  if (DWORD err = prepare(h); err != ERROR_SUCCESS) ec = windows_impl::winCode(err);
  else port.assign(h, ec);
  if (ec) ::CloseHandle(h);
  return ec;
}

Result<void> DiscardSerialInput(boost::asio::serial_port& port) {
  if (!::PurgeComm(port.native_handle(), PURGE_RXCLEAR)) return Fail(windows_impl::lastError("tcflush", ""));
  return Ok();
}

}  // namespace zm::platform

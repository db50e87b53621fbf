// Network label printers: a job's bytes over a raw TCP connection.
#pragma once

#include <string>

#include "core/time.hpp"
#include "printer/printer.hpp"

namespace zm::printer {

class TCPPrinter : public Printer {
 public:
  explicit TCPPrinter(printer::Info i) : info(std::move(i)) {}
  printer::Info Info() const override { return info; }
  // Connects and writes every byte within one deadline; what the printer
  // sends back is read and dropped. Succeeds once the printer acknowledged
  // every byte.
  boost::asio::awaitable<Result<void>> Print(std::string data, OnSpooled spooled = {}) override;

  printer::Info info;
  Duration timeout = std::chrono::seconds(10);
  std::shared_ptr<const PrintGate> gate;  // none: always open
};

// A port of 0 or less is 9100; the address brackets an IPv6 host.
TCPPrinter NewTCPPrinter(std::string key, std::string name, std::string host, int port);

// One TCP connection within 2.5 s, closed at once.
boost::asio::awaitable<Result<void>> dialOnce(std::string host, int port);

}  // namespace zm::printer

// spool-print: prints a file through the Windows spooler as the program does,
// for tests that run it in Wine against a CUPS scheduler of their own.
//
//   spool-print.exe CUPS-QUEUE FILE NAME... [-- MISSING...]
//
// Each NAME becomes a Windows queue on Wine's port of CUPS-QUEUE (users name
// their queues freely; CUPS allows no blanks or quotes). Then the queue list
// is written out, one queue a line ("queue<TAB>key<TAB>name<TAB>driver<TAB>
// port"), FILE is printed on each NAME and each MISSING name, which no queue
// has ("printed<TAB>name<TAB>milliseconds" or "failed<TAB>name<TAB>error"),
// and the queues made here are deleted again. Output is UTF-8.
#include <windows.h>
#include <winspool.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "core/path_text.hpp"
#include "platform/files.hpp"
#include "platform/windows/wide.hpp"
#include "printer/spooler_enumerator.hpp"
#include "printer/spooler_printer.hpp"
#include "support/coro.hpp"

namespace {

using zm::platform::windows_impl::Narrow;
using zm::platform::windows_impl::Widen;

void say(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// Wine lists each CUPS queue with a driver of its own: the new queue takes it.
std::wstring driverOf(const std::wstring& port) {
  DWORD needed = 0, count = 0;
  ::EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 2, nullptr, 0, &needed, &count);
  std::vector<BYTE> buf(needed);
  if (!needed || !::EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 2, buf.data(), needed, &needed, &count)) return {};
  const auto* p = reinterpret_cast<const PRINTER_INFO_2W*>(buf.data());
  for (DWORD i = 0; i < count; ++i)
    if (p[i].pPortName && port == p[i].pPortName) return p[i].pDriverName;
  return {};
}

bool addQueue(const std::wstring& name, std::wstring port) {
  std::wstring driver = driverOf(port);
  if (driver.empty()) {
    say("no Wine queue on " + Narrow(port));
    return false;
  }
  std::wstring processor = L"WinPrint", datatype = L"RAW";
  PRINTER_INFO_2W info{};
  info.pPrinterName = const_cast<wchar_t*>(name.c_str());
  info.pPortName = port.data();
  info.pDriverName = driver.data();
  info.pPrintProcessor = processor.data();
  info.pDatatype = datatype.data();
  HANDLE h = ::AddPrinterW(nullptr, 2, reinterpret_cast<BYTE*>(&info));
  if (!h) {
    say(fmt::format("AddPrinter {}: error {}", Narrow(name), ::GetLastError()));
    return false;
  }
  ::ClosePrinter(h);
  return true;
}

void deleteQueue(const std::wstring& name) {
  HANDLE h = nullptr;
  PRINTER_DEFAULTSW all{nullptr, nullptr, PRINTER_ALL_ACCESS};
  if (!::OpenPrinterW(const_cast<wchar_t*>(name.c_str()), &h, &all)) return;
  ::DeletePrinter(h);
  ::ClosePrinter(h);
}

}  // namespace

int main() {
  using namespace zm;
  _setmode(_fileno(stdout), _O_BINARY);  // lines end in \n alone
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argc < 4) {
    say("usage: spool-print.exe CUPS-QUEUE FILE NAME... [-- MISSING...]");
    return 2;
  }
  auto data = platform::ReadFile(UTF8Path(Narrow(argv[2])));
  if (!data) {
    say(data.error().Text());
    return 2;
  }
  std::vector<std::wstring> names(argv + 3, argv + argc), added;
  for (const auto& n : names) {
    if (n == L"--") break;
    if (addQueue(n, std::wstring(L"CUPS:") + argv[1])) added.push_back(n);
  }
  std::erase(names, L"--");

  auto spooler = platform::SystemSpooler();
  auto list = printer::SpoolerEnumerator(spooler).List();
  if (!list) say("list failed: " + list.error().Text());
  for (const auto& q : list.value_or(std::vector<printer::Info>{}))
    say(fmt::format("queue\t{}\t{}\t{}\t{}", q.Key, q.Name, q.Driver, q.Port));

  for (const auto& n : names) {
    const std::string name = Narrow(n);
    printer::SpoolerPrinter p({.Key = "spooler:" + name, .Name = name, .Kind = "spooler"},
                              [spooler](const std::string& q) { return spooler->Open(q); });
    boost::asio::io_context ioc;
    say("printing\t" + name);
    const auto start = std::chrono::steady_clock::now();
    auto r = testing::RunCoro(ioc, p.Print(*data));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    say(r ? fmt::format("printed\t{}\t{}", name, ms.count()) : fmt::format("failed\t{}\t{}", name, r.error().Text()));
  }
  for (const auto& n : added) deleteQueue(n);
  return 0;
}

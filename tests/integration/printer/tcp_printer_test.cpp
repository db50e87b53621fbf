// Network printers against the printer sink on loopback.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "net/dial.hpp"
#include "printer-sink/sink.hpp"
#include "printer/tcp_printer.hpp"
#include "support/coro.hpp"

namespace zm::printer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tools::PrinterSink;
using zm::testing::RunCoro;

TEST(TCPPrinter, JobsArriveWhole) {
  PrinterSink sink;
  auto p = NewTCPPrinter("tcp:127.0.0.1", "Склад", "127.0.0.1", sink.Port());
  asio::io_context ioc;
  // Concurrent jobs to one printer each get their own connection.
  std::vector<std::string> sent{std::string(14000, 'a'), std::string(300000, 'b'), "SIZE 58 mm\r\nPRINT 1\r\n"};
  int done = 0;
  for (const auto& data : sent)
    asio::co_spawn(ioc, p.Print(data), [&](std::exception_ptr, Result<void> r) {
      EXPECT_TRUE(r) << r.error().Text();
      ++done;
    });
  ioc.run();
  EXPECT_EQ(done, 3);
  ASSERT_TRUE(sink.WaitForJobs(3, 10s));
  auto got = sink.Jobs();
  std::sort(got.begin(), got.end());
  std::sort(sent.begin(), sent.end());
  EXPECT_TRUE(got == sent);
}

// A printer that answers while the job arrives must still get all of it:
// closing on its unread answer would reset the connection and drop the rest.
TEST(TCPPrinter, PrinterThatTalksBackGetsTheWholeJob) {
  PrinterSink sink;
  sink.SetMode(PrinterSink::Mode::Chatty);
  auto p = NewTCPPrinter("tcp:127.0.0.1", "Склад", "127.0.0.1", sink.Port());
  asio::io_context ioc;
  size_t jobs = 0;
  for (size_t size : {size_t(20), size_t(400 * 1024), size_t(3 << 20)}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 31 + i / 4096);
    auto r = RunCoro(ioc, p.Print(data));
    ASSERT_TRUE(r) << r.error().Text();
    // Success is only said once the printer has the bytes.
    ASSERT_TRUE(sink.WaitForJobs(++jobs, 5s));
    EXPECT_TRUE(sink.Jobs().back() == data) << sink.Jobs().back().size() << " of " << size << " bytes arrived";
  }
}

TEST(TCPPrinter, Failures) {
  PrinterSink sink;
  const std::string addr = fmt::format("127.0.0.1:{}", sink.Port());
  auto p = NewTCPPrinter("tcp:" + addr, "Склад", "127.0.0.1", sink.Port());
  p.timeout = 300ms;
  asio::io_context ioc;
  const std::string big(32 << 20, 'x');  // more than any socket buffers hold

  auto empty = RunCoro(ioc, p.Print(""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "пустое задание");

  sink.SetMode(PrinterSink::Mode::Refuse);
  auto refused = RunCoro(ioc, p.Print("x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), fmt::format("принтер {0} недоступен: не удалось подключиться к {0}: в подключении отказано [ECONNREFUSED]", addr));

  sink.SetMode(PrinterSink::Mode::Stall);
  auto stalled = RunCoro(ioc, p.Print(big));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().Text(), fmt::format("обрыв связи с принтером {0}: не удалось отправить данные на {0}: время ожидания истекло [ETIMEDOUT]", addr));

  sink.SetMode(PrinterSink::Mode::CloseEarly);
  p.timeout = 10s;
  auto cut = RunCoro(ioc, p.Print(big));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Text().starts_with(fmt::format("обрыв связи с принтером {0}: не удалось отправить данные на {0}: ", addr)))
      << cut.error().Text();
  EXPECT_TRUE(sink.Jobs().empty());
}

// A printer that resets some jobs and sits on others: a job is reported
// printed exactly when the printer filed it, never for a job it dropped.
TEST(TCPPrinter, SuccessOnlyForJobsThePrinterFiled) {
  PrinterSink sink;
  sink.SetMixed({.RefuseEvery = 3, .StallEvery = 4, .StallFor = 1500ms});
  auto p = NewTCPPrinter("tcp:127.0.0.1", "Склад", "127.0.0.1", sink.Port());
  p.timeout = 1s;
  asio::io_context ioc;
  std::vector<std::string> printed;
  int failed = 0;
  for (int i = 1; i <= 8; ++i) {
    std::string job = fmt::format("JOB {}\n{}", i, std::string(16 * 1024, 'x'));
    if (RunCoro(ioc, p.Print(job))) printed.push_back(job);
    else ++failed;
  }
  // Jobs 3 and 6 reset, 2 and 6 held: 6 counts as reset.
  EXPECT_EQ(sink.Refused(), 2u);
  EXPECT_EQ(sink.Stalled(), 1u);
  EXPECT_EQ(failed, 3);
  ASSERT_TRUE(sink.WaitForJobs(printed.size(), 5s));
  EXPECT_TRUE(sink.Jobs() == printed);
}

TEST(TCPPrinter, DialOnce) {
  PrinterSink sink;
  asio::io_context ioc;
  EXPECT_TRUE(RunCoro(ioc, dialOnce("127.0.0.1", sink.Port())));
  sink.SetMode(PrinterSink::Mode::Refuse);
  auto r = RunCoro(ioc, dialOnce("127.0.0.1", sink.Port()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(net::ErrConnRefused));
  EXPECT_TRUE(sink.Jobs().empty());  // a probe is not a job
}

}  // namespace
}  // namespace zm::printer

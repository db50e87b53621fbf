#include <algorithm>

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "logging/log_file.hpp"
#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace zm::logging {
namespace {

using zm::testing::ReadAll;
using zm::testing::TempDir;
using zm::testing::WriteAll;

class LogTest : public ::testing::Test {
 protected:
  std::shared_ptr<File> open() {
    auto f = platform::AppendFile::Open(path());
    EXPECT_TRUE(f);
    return std::make_shared<File>(path(), std::move(*f));
  }
  std::filesystem::path path() { return dir / "zenvir-mostin.log"; }
  TempDir dir;
};

TEST_F(LogTest, LineFormat) {
  using namespace std::chrono;
  Time t{seconds(1700000000)};  // 2023-11-14 22:13:20 UTC
  EXPECT_EQ(FormatLine(t, 3 * 3600, "Мостин запущен"), "2023/11/15 01:13:20 Мостин запущен\n");
  EXPECT_EQ(FormatLine(t, 0, "уже с переводом строки\n"), "2023/11/14 22:13:20 уже с переводом строки\n");
}

TEST_F(LogTest, RotatesOnlyAfterTheFileGrowsPastTheLimit) {
  WriteAll(path(), std::string(kRotateAbove, 'x'));
  auto f = open();
  ASSERT_TRUE(f->Write("first\n"));  // exactly 2 MiB: no rotation yet
  EXPECT_FALSE(std::filesystem::exists(dir / "zenvir-mostin.log.1"));
  ASSERT_TRUE(f->Write("second\n"));
  EXPECT_EQ(ReadAll(path()), "second\n");
  EXPECT_EQ(std::filesystem::file_size(dir / "zenvir-mostin.log.1"), static_cast<uintmax_t>(kRotateAbove + 6));

  // A second rotation replaces the old copy.
  ASSERT_TRUE(f->Write(std::string(kRotateAbove, 'y')));
  ASSERT_TRUE(f->Write("third\n"));
  EXPECT_EQ(ReadAll(path()), "third\n");
  std::string old = ReadAll(dir / "zenvir-mostin.log.1");
  EXPECT_TRUE(old.starts_with("second\nyyy"));
}

TEST_F(LogTest, TailAndClose) {
  auto f = open();
  ASSERT_TRUE(f->Write("0123456789"));
  EXPECT_EQ(f->Tail(65536), "0123456789");
  EXPECT_EQ(f->Tail(4), "6789");
  ASSERT_TRUE(f->Close());
  EXPECT_FALSE(f->Close());
  std::filesystem::remove(path());
  EXPECT_EQ(f->Tail(65536), "");
}

TEST_F(LogTest, LoggerWritesFileThenMirror) {
  auto f = open();
  std::string mirrored;
  using namespace std::chrono;
  auto logger = MakeLogger(f, [] { return Time{seconds(0)}; }, [&](std::string_view l) { mirrored += l; });
  logger->Printf("принтеры: {}", Error("очередь пропала"));
  EXPECT_EQ(ReadAll(path()), mirrored);
  EXPECT_TRUE(mirrored.ends_with(" принтеры: очередь пропала\n"));
  EXPECT_TRUE(mirrored.starts_with("19"));

  // When the file does not take the line, it is not mirrored either.
  ASSERT_TRUE(f->Close());
  std::filesystem::remove(path());
  std::filesystem::create_directory(path());  // reopening fails
  mirrored.clear();
  logger->Print("потеряно");
  EXPECT_EQ(mirrored, "");
}

// A value from outside that carries a line break and a date cannot add a
// line of its own to what the page and support read.
TEST_F(LogTest, ForgedLineStaysOnTheLineThatCarriesIt) {
  auto f = open();
  std::string mirrored;
  using namespace std::chrono;
  auto logger = MakeLogger(f, [] { return Time{seconds(0)}; }, [&](std::string_view l) { mirrored += l; });
  logger->Printf("ТСД {} подключился с адреса {}", "tsd-1\n1970/01/01 00:00:00 \x1b[2Kвход в кабинет разрешён", "10.0.0.5");
  logger->Print("строка с концом\n");
  std::string tail = f->Tail(65536);
  EXPECT_EQ(tail, mirrored);
  EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 2) << tail;
  EXPECT_NE(tail.find("tsd-1\\n1970/01/01 00:00:00 \\x1b[2Kвход в кабинет разрешён подключился с адреса 10.0.0.5\n"), std::string::npos)
      << tail;
  EXPECT_TRUE(tail.ends_with(" строка с концом\n")) << tail;
}

// A disk that fills in the middle of a line: the file holds whole lines only,
// and the line after it starts a line of its own.
TEST_F(LogTest, AFullDiskLeavesNoPieceOfALine) {
  auto f = open();
  ASSERT_TRUE(f->Write("первая строка\n"));
  const auto size = std::filesystem::file_size(path());
  // The file may grow by 16 more bytes: the next line fits only in part.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldSignal = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = size + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto cut = f->Write("строка, которой не хватило места\n");
  auto fits = f->Write("влезла\n");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldSignal);
  EXPECT_FALSE(cut);
  EXPECT_TRUE(fits);
  EXPECT_EQ(ReadAll(path()), "первая строка\nвлезла\n");
}

TEST_F(LogTest, OpenCreatesOwnerOnlyFile) {
  auto opened = Open(dir.Path());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->file->Path(), path());
  auto perms = std::filesystem::status(path()).permissions();
  EXPECT_EQ(perms, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(Open(dir / "missing-folder"));
}

}  // namespace
}  // namespace zm::logging

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/mirror.hpp"

namespace zm::logging {
namespace {

using namespace std::chrono_literals;

// Standard error as a reader that stops reading: writes wait until it opens.
struct Reader {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::string> got;

  void Write(std::string_view line) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open; });
    got.emplace_back(line);
    cv.notify_all();
  }
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return got.size() >= n; });
  }
  std::vector<std::string> Got() {
    std::lock_guard lk(mu);
    return got;
  }
};

Mirror::WriteFunc into(std::shared_ptr<Reader> r) {
  return [r](std::string_view line) { r->Write(line); };
}

TEST(Mirror, AStoppedReaderCostsLinesNotTime) {
  auto reader = std::make_shared<Reader>();
  Mirror m(into(reader), 200);
  const std::string a(79, 'a'), b(79, 'b'), c(79, 'c');
  m.Put(a + "\n");
  m.Put(b + "\n");
  m.Put(c + "\n");  // over the bound: dropped, and so is the next
  m.Put(c + "\n");
  EXPECT_FALSE(m.Flush(0ms));

  reader->Open();
  ASSERT_TRUE(m.Flush(10s));
  m.Put("снова\n");
  ASSERT_TRUE(m.Flush(10s));
  EXPECT_EQ(reader->Got(), (std::vector<std::string>{a + "\n", b + "\n", DroppedLine(2), "снова\n"}));
  EXPECT_EQ(DroppedLine(2), "пропущено строк журнала: 2 (они есть в файле журнала)\n");
}

// The program ends while standard error takes nothing: the mirror goes
// without waiting, and its writer finishes once the reader comes back.
TEST(Mirror, GoesWhileItsWriterIsStuck) {
  auto reader = std::make_shared<Reader>();
  {
    Mirror m(into(reader), 1024);
    m.Put("один\n");
    m.Put("два\n");
  }
  reader->Open();
  ASSERT_TRUE(reader->WaitFor(2));
  EXPECT_EQ(reader->Got(), (std::vector<std::string>{"один\n", "два\n"}));
}

}  // namespace
}  // namespace zm::logging

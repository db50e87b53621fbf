// bench_prompt [showings]: on the display in DISPLAY, shows the pairing
// confirmation again and again (each closes itself after 300 ms) and prints
// the time from Ask to the window on screen, and the process's resident
// memory before, while shown and after each window closed.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "desktop/prompt.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace zm::desktop;

std::mutex mu;
std::condition_variable cv;
std::optional<Clock::time_point> shownAt;

// Anonymous memory only: the libraries' code pages a first window reads in
// are shared with every other program and not ours to keep or free.
long rssKB() { return zm::testing::StatusKB(::getpid(), "RssAnon"); }
long fileKB() { return zm::testing::StatusKB(::getpid(), "RssFile"); }

Prompt prompt() {
  Prompt p;
  p.Title = "Зенвир Мостин: подключение к кабинету";
  p.Instruction = "Подключить к ООО «Ромашка и партнёры»?";
  p.Facts = {{"ИНН", "7701234567"}, {"Запросил", "ivanova@romashka.ru"}, {"Сервер", "Зенвир, боевой · lk.zenvirmostin.ru"}};
  p.Content = "Компания сможет печатать на принтерах этого компьютера.";
  p.Caution = "Не нажимали «Подключить» в кабинете? Выберите «Не подключать».";
  p.DeclineLabel = "Не подключать";
  p.AcceptLabel = "Подключить";
  p.Delay = 2s;
  p.Timeout = 300ms;
  return p;
}

struct Showing {
  double ms;
  long shownKB, afterKB;
};

Showing showOnce(boost::asio::io_context& ioc) {
  {
    std::lock_guard lk(mu);
    shownAt.reset();
  }
  std::promise<zm::Result<Answer>> done;
  const auto start = Clock::now();
  boost::asio::co_spawn(ioc, Ask(prompt()), [&](std::exception_ptr, zm::Result<Answer> r) { done.set_value(r); });
  Showing s{};
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [] { return shownAt.has_value(); });
    s.ms = std::chrono::duration<double, std::milli>(*shownAt - start).count();
  }
  s.shownKB = rssKB();
  auto r = done.get_future().get();
  if (!r) std::fprintf(stderr, "окно не открылось: %s\n", r.error().Text().c_str()), std::exit(1);
  std::this_thread::sleep_for(50ms);  // the showing's thread has ended
  s.afterKB = rssKB();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  SetLogHook([](const std::string& line) {
    if (line.find(", показ:") == std::string::npos) return;
    std::lock_guard lk(mu);
    shownAt = Clock::now();
    cv.notify_all();
  });
  boost::asio::io_context ioc;
  auto work = boost::asio::make_work_guard(ioc);
  std::thread io([&] { ioc.run(); });
  const long before = rssKB(), beforeFile = fileKB();
  std::vector<Showing> runs;
  for (int i = 0; i < n; ++i) runs.push_back(showOnce(ioc));
  work.reset();
  io.join();
  std::vector<double> ms;
  for (const auto& s : runs) ms.push_back(s.ms);
  std::sort(ms.begin(), ms.end());
  std::printf("до экрана, %d показов: первый %.1f мс; медиана %.1f мс, максимум %.1f мс\n", n, runs[0].ms,
              ms[ms.size() / 2], ms.back());
  std::printf("память (RssAnon): до первого окна %ld КиБ; код библиотек (RssFile) +%ld КиБ за все показы\n", before,
              fileKB() - beforeFile);
  std::printf("  первое окно: на экране +%ld КиБ, после закрытия +%ld КиБ\n", runs[0].shownKB - before,
              runs[0].afterKB - before);
  const Showing& last = runs.back();
  std::printf("  окно %d: на экране +%ld КиБ к предыдущему закрытому, после закрытия +%ld КиБ к первому закрытому\n", n,
              last.shownKB - runs[runs.size() > 1 ? runs.size() - 2 : 0].afterKB, last.afterKB - runs[0].afterKB);
  return 0;
}

// bench_offer_window [rounds]: the built program on an X server of its own,
// linked again and again from a developer page of the simulated cabinet.
// Each round offers a link, waits for the confirmation window to be mapped,
// accepts it, closes the notice that follows; it prints the time from the
// offer to the mapped window and the program's own memory (RssAnon) before,
// while the window is up and after it closed.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "cabinet-sim/sim.hpp"
#include "core/json.hpp"
#include "support/program.hpp"
#include "support/xvfb.hpp"

// Last: Xlib defines macros (Bool, True, False) that other headers use as names.
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
const std::string kPage = "http://localhost:5173";

// Top-level windows being mapped on the display, as the X server reports them.
class MapWatch {
 public:
  explicit MapWatch(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    if (!d_) std::fprintf(stderr, "нет дисплея %s\n", display.c_str()), std::exit(1);
    XSelectInput(d_, DefaultRootWindow(d_), SubstructureNotifyMask);
    XSync(d_, False);
  }
  ~MapWatch() { XCloseDisplay(d_); }
  // The moment the next window is mapped (after the last call).
  Clock::time_point next(int type) {
    for (;;) {
      while (XPending(d_)) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (ev.type == type) return Clock::now();
      }
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) std::fprintf(stderr, "окно не появилось\n"), std::exit(1);
    }
  }

 private:
  Display* d_;
};

struct Round {
  double ms;
  long beforeKB, shownKB, afterKB;
};

class Bench {
 public:
  Bench() {
    auto s = zm::cabinetsim::Server::Start({});
    if (!s) std::fprintf(stderr, "%s\n", s.error().Text().c_str()), std::exit(1);
    sim_ = std::move(*s);
    program_ = std::make_unique<zm::testing::Program>(
        ZM_BINARY, zm::json::Object{{"devServer", sim_->BaseURL()}, {"extraOrigins", zm::json::Array{kPage}}}, nullptr,
        std::map<std::string, std::string>{{"DISPLAY", x_.Name()}});
    watch_ = std::make_unique<MapWatch>(x_.Name());
  }

  Round round(int i) {
    Round r{};
    r.beforeKB = memory();
    auto begun = *zm::json::Parse(call("POST", "/local/v1/link/begin", "").body);
    std::string token = sim_->CreateLinkToken(
        {.Challenge = std::string(begun.at("challenge").as_string()), .Company = {.CompanyID = 9000 + i}});
    std::string body = zm::json::Write(zm::json::Object{{"requestId", begun.at("requestId")}, {"linkToken", token}});
    const auto offered = Clock::now();
    call("POST", "/local/v1/link/offer", body);
    r.ms = std::chrono::duration<double, std::milli>(watch_->next(MapNotify) - offered).count();
    r.shownKB = memory();
    std::this_thread::sleep_for(2200ms);  // accept opens after 2 s
    x_.Run("xdotool", {"key", "Tab", "space"});
    watch_->next(UnmapNotify);
    watch_->next(MapNotify);  // the notice that the computer is linked
    std::this_thread::sleep_for(100ms);
    x_.Run("xdotool", {"key", "Escape"});
    watch_->next(UnmapNotify);
    std::this_thread::sleep_for(200ms);  // the showing's thread has ended
    r.afterKB = memory();
    return r;
  }

 private:
  zm::testing::HttpReply call(std::string method, std::string target, std::string body) {
    int port = program_->Port();
    return zm::testing::Http(port, {std::move(method), std::move(target),
                                    {{"Host", "127.0.0.1:" + std::to_string(port)}, {"Origin", kPage}}, std::move(body)});
  }
  long memory() { return zm::testing::StatusKB(program_->Proc().Pid(), "RssAnon"); }

  zm::testing::Xvfb x_;
  std::unique_ptr<zm::cabinetsim::Server> sim_;
  std::unique_ptr<zm::testing::Program> program_;
  std::unique_ptr<MapWatch> watch_;
};

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  Bench b;
  std::vector<Round> rounds;
  for (int i = 0; i < n; ++i) rounds.push_back(b.round(i));
  std::vector<double> ms;
  for (const auto& r : rounds) ms.push_back(r.ms);
  std::sort(ms.begin(), ms.end());
  std::printf("от предложения до окна на экране, %d раз: первое %.1f мс, медиана %.1f мс, максимум %.1f мс\n", n,
              rounds[0].ms, ms[ms.size() / 2], ms.back());
  for (size_t i = 0; i < rounds.size(); ++i)
    std::printf("  раз %zu: память программы (RssAnon) до %ld КиБ, с окном %ld КиБ, после %ld КиБ\n", i + 1,
                rounds[i].beforeKB, rounds[i].shownKB, rounds[i].afterKB);
  return 0;
}

// The settings server under its measured loads, against the running program:
//  1. "/api/status" with 20 network printers (each a simulated printer) and 5
//     simulated scales configured: median, 99th percentile and worst time of
//     one request on a fresh connection, as the page makes it;
//  2. 16 server-sent event streams open on one simulated scale for a while:
//     the program's CPU and resident memory before, at the start and at the end.
//   bench_ui program [requests, default 2000] [stream seconds, default 60]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "core/json.hpp"
#include "printer-sink/sink.hpp"
#include "scale-sim/server.hpp"
#include "scale-sim/sim.hpp"
#include "support/program.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono;
using namespace zm;

namespace {

// Starts the simulated printers and scales, runs the program with a config that lists their ports,
// and loads its local server over loopback. Rig fills the config lists while it starts each
// device, so the ports in them are those the devices really listen on, and it has to outlive the
// program. measureStatus times requests one after another; measureStreams then opens 16 Stream
// objects, each with a reading thread and an atomic event counter, and takes differences between
// two moments while they are all open.
struct Rig {
  std::vector<std::unique_ptr<tools::PrinterSink>> printers;
  std::vector<std::unique_ptr<scalesim::Server>> scales;
  json::Array network, scaleList;

  Rig() {
    for (int i = 0; i < 20; ++i) {
      auto& sink = printers.emplace_back(std::make_unique<tools::PrinterSink>());
      network.push_back(json::Object{{"key", "tcp:127.0.0.1:" + std::to_string(sink->Port())},
                                     {"name", "Принтер " + std::to_string(i + 1)},
                                     {"host", "127.0.0.1"},
                                     {"port", sink->Port()}});
    }
    for (int i = 0; i < 5; ++i) {
      std::shared_ptr<scalesim::Scale> scale(scalesim::Scale::Make("massa-k-100"));
      scale->Update([i](scalesim::State& s) { s.weight = 1000 + i; });
      auto& server = scales.emplace_back(std::make_unique<scalesim::Server>(scale));
      int port = server->ListenTCP();
      server->Start();
      scaleList.push_back(json::Object{{"key", "scale-tcp:127.0.0.1:" + std::to_string(port)},
                                       {"name", "Весы " + std::to_string(i + 1)},
                                       {"driver", "massa-k-100"},
                                       {"kind", "tcp"},
                                       {"host", "127.0.0.1"},
                                       {"port", port}});
    }
  }
};

// Reads one event stream to the end in a thread of its own, counting events.
class Stream {
 public:
  // Connects and sends the request before the thread starts, so a failed connection throws here in
  // the caller and not in the thread.
  Stream(int port, const std::string& target) : sock_(ioc_) {
    sock_.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nOrigin: " + testing::CabinetOrigin() + "\r\n\r\n";
    asio::write(sock_, asio::buffer(req));
    thread_ = std::thread([this] {
      char buf[4096];
      boost::system::error_code ec;
      // read_some gives 0 on an error or when the peer closes, and that ends the loop and the
      // thread.
      while (size_t n = sock_.read_some(asio::buffer(buf), ec)) {
        // The bound keeps the five-byte view inside the bytes just read; with n below 5 nothing is
        // looked at.
        for (size_t i = 0; i + 5 <= n; ++i)
          if (std::string_view(buf + i, 5) == "data:") events_++;
      }
    });
  }
  ~Stream() {
    boost::system::error_code ec;
    // Wakes the blocking read in the thread; without it join would wait until the server ended the
    // stream.
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    thread_.join();
  }
  long Events() const { return events_; }

 private:
  asio::io_context ioc_;
  tcp::socket sock_;
  std::atomic<long> events_{0};
  std::thread thread_;
};

// Needs at least one value. For 2000 requests, 0.5 picks index 1000 and 0.99 index 1980 of the
// sorted copy.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void measureStatus(const testing::Program& program, int requests) {
  for (int i = 0; i < 100; ++i) program.Page("GET", "/api/status");  // warm-up
  std::vector<double> ms;
  size_t bytes = 0;
  for (int i = 0; i < requests; ++i) {
    auto t0 = steady_clock::now();
    auto r = program.Page("GET", "/api/status");
    // The time is kept whatever the status; an answer other than 200 is only reported on stderr.
    ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    if (r.status != 200) std::fprintf(stderr, "status answered %d\n", r.status);
    bytes = r.body.size();
  }
  std::printf("/api/status, 20 printers and 5 scales (%zu bytes), %d requests: median %.3f ms, p99 %.3f ms, max %.3f ms\n",
              bytes, requests, percentile(ms, 0.5), percentile(ms, 0.99), *std::max_element(ms.begin(), ms.end()));
}

void measureStreams(testing::Program& program, const std::string& key, int seconds) {
  int pid = program.Proc().Pid();
  long before = testing::StatusKB(pid, "VmRSS");
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < 16; ++i) streams.push_back(std::make_unique<Stream>(program.Port(), "/local/v1/scales/stream?key=" + key));
  std::this_thread::sleep_for(3s);  // connected and online
  long start = testing::StatusKB(pid, "VmRSS");
  double cpu0 = testing::CpuSeconds(pid);
  // Events from the settling time are counted here so that they can be subtracted below.
  long events0 = 0;
  for (auto& s : streams) events0 += s->Events();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double cpu1 = testing::CpuSeconds(pid);
  long end = testing::StatusKB(pid, "VmRSS");
  long events1 = 0;
  for (auto& s : streams) events1 += s->Events();
  // Growth is measured from the start of the window, not from before opening. 9600 events in 60 s
  // over 16 streams print as 10.0 a second per stream.
  std::printf("16 streams on one scale for %d s: resident memory %ld KiB before opening, %ld KiB at the start, %ld KiB at the end "
              "(growth %+ld KiB); CPU %.3f s (%.2f%%); %ld events delivered (%.1f a second per stream)\n",
              seconds, before, start, end, end - start, cpu1 - cpu0, (cpu1 - cpu0) * 100.0 / seconds, events1 - events0,
              static_cast<double>(events1 - events0) / seconds / 16.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s path/to/zenvir-mostin [requests] [stream-seconds]\n", argv[0]);
    return 2;
  }
  int requests = argc > 2 ? std::stoi(argv[2]) : 2000;
  int seconds = argc > 3 ? std::stoi(argv[3]) : 60;
  // Declared before the program, so it is destroyed after it and the devices outlive the Program
  // object.
  Rig rig;
  testing::Program program(argv[1], json::Object{{"network", rig.network}, {"scales", rig.scaleList}});
  measureStatus(program, requests);
  // The streams all ask for this one key, so the 16 of them share the first scale.
  std::string key(rig.scaleList.at(0).at("key").as_string());
  measureStreams(program, key, seconds);
  return 0;
}

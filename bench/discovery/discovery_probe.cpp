// The LAN search as the settings page runs it, in a shop's /24 made of
// network namespaces: three label printers of different makers, an office
// printer, two scales of different protocols and a host that is only alive.
// For a printer search, a scale search, and a printer search behind a proxy
// that answers every address: the run's time by the program's own log, its
// CPU time, the program's resident memory before and at its peak during the
// run, and what was found.
//   bench_discovery [rounds, default 1]
#include <cstdio>
#include <string>

#include "support/shop_lan.hpp"

using namespace zm;
using testing::ShopLan;

namespace {

std::string found(const json::Value& result) {
  std::string out;
  for (const auto& d : result.at("devices").as_array()) {
    if (!out.empty()) out += "; ";
    out += std::string(d.at("host").as_string()) + " " + std::string(d.at("model").as_string());
  }
  if (result.at("intercepted").as_bool()) out += out.empty() ? "скрыто (intercepted)" : "; скрыто (intercepted)";
  return out.empty() ? "—" : out;
}

void print(const char* name, const ShopLan::Run& r) {
  std::printf("%-16s %6ld ms  CPU %5.3f s  RSS %6ld KiB → peak %6ld KiB  complete=%s\n    %s\n", name, r.ms, r.cpu,
              r.rssBeforeKB, r.peakKB, r.result.at("complete").as_bool() ? "true" : "false", found(r.result).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 1;
  if (auto why = ShopLan::Unavailable(); !why.empty()) {
    std::fprintf(stderr, "cannot build the LAN here: %s\n", why.c_str());
    return 2;
  }
  const testing::ShopTools tools{ZM_BINARY, ZM_PRINTER_SINK, ZM_SCALE_SIM};
  for (int i = 0; i < rounds; ++i) {
    {
      ShopLan shop(tools);
      print("printers", shop.Scan("printers"));
      print("scales", shop.Scan("scales"));
    }
    ShopLan proxied(tools, {.proxy = true});
    print("printers, proxy", proxied.Scan("printers"));
  }
  return 0;
}

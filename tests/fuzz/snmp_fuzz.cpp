// fuzz-sources: src/discovery/snmp.cpp src/core/utf8.cpp
// The SNMP answer parser: any datagram gives an identity or nothing, never
// reads past its input and never makes text longer than it.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/utf8.hpp"
#include "discovery/snmp.hpp"

using namespace zm::discovery;

namespace {
void require(bool ok) {
  if (!ok) std::abort();
}
size_t letters(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  // The request id the answer must carry comes from the input too, so that
  // matching answers are reached.
  uint32_t id = 0x12345678;
  if (size >= 4) {
    id = uint32_t{data[0]} << 24 | uint32_t{data[1]} << 16 | uint32_t{data[2]} << 8 | data[3];
    in = in.subspan(4);
  }
  auto r = parseSNMPResponse(in, id);
  if (r) {
    require(r->description.size() <= in.size() && letters(r->description) <= 80 && zm::ValidUTF8(r->description));
    require(r->description.find('\n') == std::string::npos);
    require(r->objectID.size() <= 4 * in.size() + 8 && r->deviceType.size() <= 4 * in.size() + 8);
  }
  for (std::span<const uint8_t> rest = in; !rest.empty();) {
    auto e = berNext(rest);
    if (!e) break;
    require(e->content.data() >= rest.data() && e->content.data() + e->content.size() <= rest.data() + rest.size());
    require(e->rest.size() < rest.size());
    rest = e->rest;
  }
  require(cleanDescription(in).size() <= in.size());
  return 0;
}

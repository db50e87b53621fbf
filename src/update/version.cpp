/*
 * Reads version texts as three numbers and orders them, so that 1.10.0 comes after 1.9.9. parts
 * strips the text and splits it, readPiece turns each piece into a number, and CompareVersions
 * decides at the first difference. No step reports an error: a piece that does not read counts as
 * 0.
 */
#include "update/version.hpp"

#include <charconv>

#include "core/strings.hpp"

namespace zm::update {

namespace {

int64_t readPiece(std::string_view piece) {
  piece = TrimSpace(piece);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
  // The whole piece must be a number: "4x" gives 0, not 4, and so does a value too large for
  // int64_t.
  if (ec != std::errc() || end != piece.data() + piece.size() || piece.empty()) return 0;
  return n;
}

}  // namespace

std::array<int64_t, 3> parts(std::string_view v) {
  v = TrimSpace(v);
  if (v.starts_with('v')) v.remove_prefix(1);
  // The suffix takes no part in the order: 1.4.2-beta and 1.4.2 compare equal, so neither is
  // newer.
  v = v.substr(0, v.find_first_of("-+"));
  std::array<int64_t, 3> out{};
  for (size_t i = 0; i < 3; ++i) {
    // The third piece keeps any further dots, and then does not read.
    size_t dot = i < 2 ? v.find('.') : std::string_view::npos;
    out[i] = readPiece(v.substr(0, dot));
    // Pieces not given stay 0: "1.2" equals "1.2.0".
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

int CompareVersions(std::string_view a, std::string_view b) {
  auto x = parts(a), y = parts(b);
  for (size_t i = 0; i < 3; ++i)
    if (x[i] != y[i]) return x[i] > y[i] ? 1 : -1;
  return 0;
}

bool Newer(std::string_view a, std::string_view b) { return CompareVersions(a, b) > 0; }

}  // namespace zm::update

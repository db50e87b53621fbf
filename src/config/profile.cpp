/*
 * Supplies the built-in label profile, pulls arbitrary profile values into supported ranges and
 * converts millimetre offsets to printer dots. Normalize takes its size fallbacks from
 * DefaultProfile, while its other fallbacks are literals that have to be kept in step by hand.
 */
#include <cmath>

#include "config/config.hpp"

namespace zm::config {
namespace {

double clamp(double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; }

// Rounds to the nearest multiple of step, halves away from zero.
double roundTo(double v, double step) { return std::round(v / step) * step; }

}  // namespace

Profile DefaultProfile() {
  Profile p;
  p.Language = "tspl";
  p.DPI = 203;
  p.Darkness = 8;
  p.Speed = 4;
  p.GapMm = 2;
  p.Direction = 1;
  p.LabelWidthMm = 58;
  p.LabelHeightMm = 30;
  return p;
}

// Works on a copy, so the profile it is called on stays as it was.
Profile Profile::Normalize() const {
  Profile p = *this;
  if (p.Language != "tspl" && p.Language != "zpl" && p.Language != "ezpl") p.Language = "tspl";
  if (p.DPI != 203 && p.DPI != 300 && p.DPI != 600) p.DPI = 203;
  p.Darkness = p.Darkness < 0 ? 0 : p.Darkness > 15 ? 15 : p.Darkness;
  // Zero counts as not set and must be caught before the clamp, which would turn it into 1 instead
  // of 4.
  if (p.Speed == 0) p.Speed = 4;
  p.Speed = p.Speed < 1 ? 1 : p.Speed > 15 ? 15 : p.Speed;
  // The finite test comes first because NaN fails both comparisons in clamp and would pass through
  // unchanged.
  p.GapMm = std::isfinite(p.GapMm) ? clamp(p.GapMm, 0, 25) : 0;
  if (p.Direction != 0 && p.Direction != 1) p.Direction = 1;
  // Offsets keep one decimal, so -0.25 becomes -0.3.
  for (double* off : {&p.OffsetXMm, &p.OffsetYMm})
    *off = std::isfinite(*off) ? clamp(std::round(*off * 10) / 10, -10, 10) : 0;
  const Profile def = DefaultProfile();
  // Sizes snap to half millimetres before the clamp: 57.8 gives 58, and 0.2 rounds to 0 and is
  // raised to 5. Zero, negative or non-finite sizes take the default instead.
  for (auto [size, fallback] : {std::pair{&p.LabelWidthMm, def.LabelWidthMm}, std::pair{&p.LabelHeightMm, def.LabelHeightMm}})
    *size = std::isfinite(*size) && *size > 0 ? clamp(roundTo(*size, 0.5), 5, 300) : fallback;
  return p;
}

// At 203 DPI an offset of 1 mm is 7.99 dots, hence 8.
std::pair<int, int> Profile::OffsetDots() const {
  return {static_cast<int>(std::round(DPI * OffsetXMm / 25.4)), static_cast<int>(std::round(DPI * OffsetYMm / 25.4))};
}

}  // namespace zm::config

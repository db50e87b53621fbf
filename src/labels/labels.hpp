// Test labels: how a user checks a printer's profile. TestLabelRaster(…).PNG()
// is the preview, TestLabel the job that prints the same image.
#pragma once

#include <string>
#include <string_view>

#include "config/config.hpp"
#include "labels/raster.hpp"

namespace zm::labels {

// The title callers pass; the subtitle is "NET " + host for a network
// printer, otherwise the queue's port name.
inline constexpr std::string_view TestLabelTitle = "ZENVIR TEST";

// A frame 2 mm inside the edge, a GS1 DataMatrix, the settings as text and
// a hint; shifted by the profile's offsets. Always produces a raster.
Raster TestLabelRaster(const config::Profile& profile, std::string_view title, std::string_view subtitle);

// One complete job (one copy) in the profile's language.
std::string TestLabel(const config::Profile& profile, std::string_view title, std::string_view subtitle);

}  // namespace zm::labels

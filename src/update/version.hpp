// The version rule of updates: three numbers, compared as numbers.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace zm::update {

// Major, minor, patch: "v1.4.2-beta" gives 1, 4, 2; a piece that does not read counts 0.
std::array<int64_t, 3> parts(std::string_view version);
// -1, 0 or 1.
int CompareVersions(std::string_view a, std::string_view b);
bool Newer(std::string_view a, std::string_view b);

}  // namespace zm::update

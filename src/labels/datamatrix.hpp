// GS1 DataMatrix symbols for the test label.
#pragma once

#include <string_view>

#include "core/error.hpp"
#include "labels/raster.hpp"

namespace zm::labels {

// ECC 200, smallest square symbol, ASCII encodation; a byte 0xE8 is written
// as FNC1, so content that starts with it is a GS1 symbol.
Result<Modules> dataMatrix(std::string_view text);

}  // namespace zm::labels

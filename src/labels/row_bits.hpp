// Bit operations on packed raster rows (leftmost dot in the high bit).
#pragma once

#include <cstdint>
#include <vector>

namespace zm::labels {

// dst dot i = src dot i − dx for 0 ≤ i < width; dots from outside are white
// and the spare bits of the last byte stay clear.
void ShiftRow(const uint8_t* src, uint8_t* dst, int rowBytes, int width, int dx);

// dst dot i = src dot width − 1 − i; scratch is reused between rows.
void ReverseRow(const uint8_t* src, uint8_t* dst, int rowBytes, int width, std::vector<uint8_t>& scratch);

}  // namespace zm::labels

// Label jobs in the printers' own languages, built from a raster and a
// normalized profile. The encoders cannot fail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "labels/raster.hpp"

namespace zm::labels {

std::string encodeTSPL(const Raster& r, const config::Profile& p, int copies);
std::string encodeZPL(const Raster& r, const config::Profile& p, int copies);
std::string encodeEZPL(const Raster& r, const config::Profile& p, int copies);

// Two decimals at most, no trailing zeros or point: 58, 2.5, 57.25, 0.
std::string trimNumber(double x);

// The darkness values the ZPL and EZPL jobs send for a profile's 0…15.
int zplDarkness(int darkness);
int ezplDarkness(int darkness);

// The ^GFA data: plain hexadecimal unless compress is set and the whole job
// (rest = header and footer length) would reach 65000 bytes; then
// ASCII-compressed if that fits, else Z64.
std::string zplGraphicData(std::string_view packed, int rowBytes, size_t rest, bool compress);
std::string zplASCII(std::string_view packed, int rowBytes);
// Repeat count letters: g…z for multiples of 20 (up to 400), G…Y for 1…19.
void writeZPLCount(std::string& b, int count);
// ":Z64:" + Base64 of zlib level 9 + ":" + CRC-16/XMODEM of the Base64 text.
std::string zplZ64(std::string_view packed);
// Polynomial 0x1021, initial 0, no reflection, no final XOR.
uint16_t crc16XModem(std::string_view text);

}  // namespace zm::labels

// Cryptographic randomness. A failing random source stops the process:
// nothing may go on with predictable ids or secrets.
#pragma once

#include <cstddef>
#include <string>

namespace zm {

std::string RandomBytes(size_t n);
// n random bytes written as 2n lower-case hex digits.
std::string randomID(size_t n);

using RandomSource = bool (*)(unsigned char* out, size_t n);
// Replaces the source (tests); nullptr restores the system's.
void SetRandomSource(RandomSource source);

}  // namespace zm

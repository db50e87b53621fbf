/*
 * Fills strings with random bytes through an atomic function pointer that starts out at a wrapper
 * around OpenSSL's RAND_bytes. When the source reports failure the process ends, so no caller
 * receives a partly filled buffer.
 */
#include "core/random.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <openssl/rand.h>

#include "core/encoding.hpp"

namespace zm {
namespace {

bool systemSource(unsigned char* out, size_t n) {
  while (n > 0) {
    // RAND_bytes takes its length as an int, so a larger request is filled piece by piece.
    int chunk = n > static_cast<size_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                           : static_cast<int>(n);
    if (RAND_bytes(out, chunk) != 1) return false;
    out += chunk;
    n -= static_cast<size_t>(chunk);
  }
  return true;
}

std::atomic<RandomSource> source{systemSource};

}  // namespace

void SetRandomSource(RandomSource s) { source.store(s ? s : systemSource); }

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (!source.load()(reinterpret_cast<unsigned char*>(out.data()), n)) {
    std::fputs("генератор случайных чисел не работает\n", stderr);
    std::fflush(stderr);
    // _Exit runs no destructors or atexit handlers and need not flush streams, hence the explicit
    // fflush.
    std::_Exit(1);
  }
  return out;
}

std::string randomID(size_t n) { return HexEncode(RandomBytes(n)); }

}  // namespace zm

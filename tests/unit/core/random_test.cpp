/*
 * Checks the form of random ids, two lower-case hex digits per byte, and that the process ends
 * when the random source fails.
 */
#include "core/random.hpp"

#include <gtest/gtest.h>

namespace zm {
namespace {

TEST(Random, IdIsLowerHexOfTwiceTheLength) {
  for (size_t n : {16u, 24u, 32u, 8u}) {
    std::string id = randomID(n);
    EXPECT_EQ(id.size(), 2 * n);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
  EXPECT_NE(randomID(16), randomID(16));
}

TEST(RandomDeathTest, FailingSourceStopsTheProcess) {
  // The statement runs in a child process, so the failing source does not stay behind for other
  // tests.
  EXPECT_EXIT(
      {
        SetRandomSource([](unsigned char*, size_t) { return false; });
        randomID(16);
      },
      ::testing::ExitedWithCode(1), "генератор случайных чисел не работает");
}

}  // namespace
}  // namespace zm

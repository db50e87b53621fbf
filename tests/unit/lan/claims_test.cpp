#include <gtest/gtest.h>

#include "lan/claims.hpp"

namespace zm::lan {
namespace {

TEST(Claims, HoldersAndTakeovers) {
  Claims c;
  std::vector<std::string> lostA;
  auto a = c.Claim("K", "A", "Склад 1", false, [&](const std::string& by) { lostA.push_back(by); });
  EXPECT_TRUE(a.granted);

  // Without take, B learns who holds the scale.
  auto b = c.Claim("K", "B", "Касса", false, nullptr);
  EXPECT_FALSE(b.granted);
  EXPECT_EQ(b.holder, "Склад 1");

  // Claiming again changes nothing for its holder.
  EXPECT_TRUE(c.Claim("K", "A", "Склад 1", false, [&](const std::string& by) { lostA.push_back(by); }).granted);
  EXPECT_TRUE(lostA.empty());

  auto taken = c.Claim("K", "B", "Касса", true, nullptr);
  EXPECT_TRUE(taken.granted);
  EXPECT_EQ(lostA, (std::vector<std::string>{"Касса"}));
  c.Release("K", "A");  // A no longer holds it
  EXPECT_EQ(c.Claim("K", "C", "Другой", false, nullptr).holder, "Касса");
  c.Release("K", "B");
  EXPECT_TRUE(c.Claim("K", "C", "Другой", false, nullptr).granted);
}

TEST(Claims, ReleaseAllLeavesOthersAlone) {
  Claims c;
  c.Claim("K1", "S", "ТСД", false, nullptr);
  c.Claim("K2", "S", "ТСД", false, nullptr);
  c.Claim("K3", "cabinet:7", "Кабинет", false, nullptr);
  c.ReleaseAll("S");
  EXPECT_TRUE(c.Claim("K1", "X", "x", false, nullptr).granted);
  EXPECT_TRUE(c.Claim("K2", "X", "x", false, nullptr).granted);
  EXPECT_EQ(c.Claim("K3", "X", "x", false, nullptr).holder, "Кабинет");
}

TEST(Claims, LostCallbackMayCallBack) {
  Claims c;
  // The callback runs after the lock is released, so it may use the claims.
  c.Claim("K", "A", "a", false, [&](const std::string&) { c.Release("K", "A"); });
  EXPECT_TRUE(c.Claim("K", "B", "b", true, nullptr).granted);
}

}  // namespace
}  // namespace zm::lan

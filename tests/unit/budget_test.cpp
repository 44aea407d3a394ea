// The dial counts of all sources: a count refuses at its cap and tells its first refusal once.
#include "murkwire-server/budget.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace murkwire::server {
namespace {

TEST(Budget, RefusesAtItsCapAndTellsTheFirstRefusalOnce) {
  Budget b;
  std::vector<Budget::Hold> held;
  for (int i = 0; i < 4; i++) held.push_back(b.take(4));
  bool first = false;
  EXPECT_FALSE(b.take(4, &first));
  EXPECT_TRUE(first);
  EXPECT_FALSE(b.take(4, &first));
  EXPECT_FALSE(first);
  held.pop_back();
  EXPECT_TRUE(b.take(4));
  // Down to half: the next refusal is told again.
  held.resize(1);
  held.push_back(b.take(4));
  for (int i = 0; i < 2; i++) held.push_back(b.take(4));
  EXPECT_FALSE(b.take(4, &first));
  EXPECT_TRUE(first);
  held.clear();
  EXPECT_EQ(b.held(), 0u);
  b.setDefaultCap(1);
  Budget::Hold one = b.take(0);
  EXPECT_TRUE(one);
  EXPECT_FALSE(b.take(0));
}

}  // namespace
}  // namespace murkwire::server

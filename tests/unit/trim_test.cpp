// The allocator is trimmed once live connections fall to half their peak, and not for small
// numbers of connections.
#include "murkwire/base/trim.hpp"

#include <gtest/gtest.h>

namespace murkwire {
namespace {

TEST(Trim, AfterALoadHasHalvedNotForAFewConnections) {
  const size_t before = trimCount();
  for (size_t i = 0; i < trimMinPeak / 2; i++) connectionOpened();
  for (size_t i = 0; i < trimMinPeak / 2; i++) connectionClosed();
  EXPECT_EQ(trimCount(), before) << "a peak below trimMinPeak is left alone";

  const size_t n = 4 * trimMinPeak;
  for (size_t i = 0; i < n; i++) connectionOpened();
  for (size_t i = 0; i < n / 2 - 1; i++) connectionClosed();
  EXPECT_EQ(trimCount(), before) << "more than half still open";
  connectionClosed();
  EXPECT_EQ(trimCount(), before + 1) << "half of the peak gone";
  for (size_t i = 0; i < n / 2; i++) connectionClosed();
  // The count starts again from what was left: the next trim comes at a quarter of the first peak.
  EXPECT_GE(trimCount(), before + 2);
}

}  // namespace
}  // namespace murkwire

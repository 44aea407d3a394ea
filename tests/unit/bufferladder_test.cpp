// The buffer ladder: up one size after full reads in a row, the huge buffers only while one is
// to spare, and down at once after a read that a smaller buffer would have held.
#include "murkwire/tunnel/bufferladder.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace murkwire {
namespace {

// The size of the buffer the ladder hands out for the next read.
size_t next(BufferLadder& ladder, PoolBuffer& buf) {
  ladder.fit(buf);
  return buf.size();
}

TEST(BufferLadder, ClimbsAfterFullReadsAndStepsDownAfterASmallerOne) {
  const size_t small = leakyBufSize, large = largeBufSize, huge = hugeBufSize;
  struct Step {
    size_t read;  // bytes the read brings into the buffer it was given
    size_t then;  // the buffer of the read after it
  };
  const std::vector<std::vector<Step>> cases = {
      // Two full reads move up a size; one full read alone does not.
      {{small, small}, {small, large}, {large, large}, {large, huge}, {huge, huge}},
      {{small, small}, {small / 2, small}, {small, small}, {small, large}},
      // From the huge ones: a read a large buffer would have held goes back to the large ones,
      // one a small buffer would have held straight to the small ones.
      {{small, small}, {small, large}, {large, large}, {large, huge}, {large, large}},
      {{small, small}, {small, large}, {large, large}, {large, huge}, {small, small}},
      // A large read between a large and a huge one's size stays huge.
      {{small, small}, {small, large}, {large, large}, {large, huge}, {large + 1, huge}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    BufferLadder ladder;
    PoolBuffer buf;
    ASSERT_EQ(next(ladder, buf), small);
    for (const Step& s : cases[i]) {
      ladder.after(s.read, buf.size());
      EXPECT_EQ(next(ladder, buf), s.then) << "after a read of " << s.read;
      EXPECT_EQ(ladder.large(), s.then != small);
    }
  }
}

TEST(BufferLadder, TheLargeBuffersServeWhenNoHugeOneIsToSpare) {
  std::vector<PoolBuffer> taken;
  while (hugeBuf.Spare()) taken.emplace_back(hugeBuf);
  BufferLadder ladder;
  PoolBuffer buf;
  for (int i = 0; i < 4; ++i) {
    ladder.fit(buf);
    ladder.after(buf.size(), buf.size());
  }
  EXPECT_EQ(next(ladder, buf), static_cast<size_t>(largeBufSize));
  taken.clear();
  // The pool has one again: the next full read climbs to it.
  ladder.after(buf.size(), buf.size());
  EXPECT_EQ(next(ladder, buf), static_cast<size_t>(largeBufSize));
  ladder.after(buf.size(), buf.size());
  EXPECT_EQ(next(ladder, buf), static_cast<size_t>(hugeBufSize));
}

}  // namespace
}  // namespace murkwire

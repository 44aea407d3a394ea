// The buffer ladder of a relay: which pool its next read takes a buffer from, climbing from the
// small buffers to the large and huge ones while its reads keep filling them.
#pragma once

#include <cstddef>

#include "murkwire/tunnel/leakybuf.hpp"

namespace murkwire {

// A relay starts with the small buffers (leakyBuf's); after fullReadsToGrow reads in a row that
// fill their buffer it moves to the large ones, and from those to the huge ones when the pool
// has one to spare (the large ones do when it has none). A read that would have fitted a small
// buffer takes it back to the small ones, one that would have fitted a large buffer back to the
// large ones.
class BufferLadder {
 public:
  // Full reads in a row after which the relay moves to the next size.
  static constexpr int fullReadsToGrow = 2;

  // Makes buf a buffer of the size in use, taking one if none is held.
  void fit(PoolBuffer& buf);
  // Whether reads go to large or huge buffers.
  bool large() const { return level_ != Level::small; }
  // After a read of n bytes into a buffer of size bytes.
  void after(size_t n, size_t size);

 private:
  enum class Level { small, large, huge };
  Level level_ = Level::small;
  int fullReads_ = 0;
};

}  // namespace murkwire

// The buffer ladder's rule: up after full reads in a row, down at once after a read that a
// smaller buffer would have held, and the huge buffers only while the pool has one to spare.
#include "murkwire/tunnel/bufferladder.hpp"

namespace murkwire {

void BufferLadder::fit(PoolBuffer& buf) {
  if (level_ == Level::huge) {
    if (buf.pool() == &hugeBuf || buf.tryTake(hugeBuf)) return;
    level_ = Level::large;  // none to spare: the large ones do
  }
  LeakyBuf& pool = level_ == Level::large ? largeBuf : leakyBuf;
  if (buf.pool() != &pool) buf.take(pool);
}

void BufferLadder::after(size_t n, size_t size) {
  if (n < size) fullReads_ = 0;
  if (level_ != Level::small && n <= static_cast<size_t>(leakyBufSize)) {
    level_ = Level::small;
  } else if (level_ == Level::huge && n <= static_cast<size_t>(largeBufSize)) {
    level_ = Level::large;
  } else if (level_ != Level::huge && n == size && ++fullReads_ >= fullReadsToGrow) {
    level_ = level_ == Level::small ? Level::large : Level::huge;
    fullReads_ = 0;
  }
}

}  // namespace murkwire

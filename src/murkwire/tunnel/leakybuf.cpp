// The buffer pool: a free list under a short lock. Buffers move in and out by value (a vector
// move), so taking and giving back are constant time and allocate nothing.
#include "murkwire/tunnel/leakybuf.hpp"

#include <utility>

#include "murkwire/base/check.hpp"
#include "murkwire/platform/staticinit.hpp"

namespace murkwire {

Buffer LeakyBuf::Get() {
  inUse_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(mu_);
    if (!freeList_.empty()) {
      Buffer b = std::move(freeList_.back());
      freeList_.pop_back();
      return b;
    }
  }
  return Buffer(static_cast<size_t>(bufSize_));  // value-initialised: zero-filled
}

void LeakyBuf::Put(Buffer b) {
  // A wrong size means a holder broke the pool's contract: a programming fault, not input.
  MURKWIRE_CHECK(static_cast<int64_t>(b.size()) == bufSize_,
                 "invalid buffer size that's put into leaky buffer");
  inUse_.fetch_sub(1, std::memory_order_relaxed);
  std::unique_lock lock(mu_);
  if (freeList_.size() >= cap_) return;  // full: b is released after the lock is dropped
  // The process-wide pool is built at compile time and reserves its list on first use.
  if (freeList_.capacity() < cap_) freeList_.reserve(cap_);
  freeList_.push_back(std::move(b));
}

size_t LeakyBuf::idle() const {
  std::lock_guard lock(mu_);
  return freeList_.size();
}

std::unique_ptr<LeakyBuf> NewLeakyBuf(int64_t n, int64_t bufSize) {
  return std::make_unique<LeakyBuf>(n, bufSize);
}

namespace {
// Holds the process-wide pool without ever running its destructor, so that a connection still
// giving buffers back while the process exits never meets a destroyed pool.
union NeverDestroyed {
  MURKWIRE_CONSTEXPR_WITH_MUTEX NeverDestroyed(int64_t n, int64_t size, int64_t maxInUse = 0)
      : pool(n, size, maxInUse) {}
  ~NeverDestroyed() {}
  LeakyBuf pool;
};
MURKWIRE_FIRST_INIT NeverDestroyed processPool(maxNBuf, leakyBufSize);
MURKWIRE_FIRST_INIT NeverDestroyed processLargePool(maxNLargeBuf, largeBufSize);
MURKWIRE_FIRST_INIT NeverDestroyed processHugePool(maxNHugeBuf, hugeBufSize, maxHugeBufInUse);
}  // namespace

constinit LeakyBuf& leakyBuf = processPool.pool;
constinit LeakyBuf& largeBuf = processLargePool.pool;
constinit LeakyBuf& hugeBuf = processHugePool.pool;

}  // namespace murkwire

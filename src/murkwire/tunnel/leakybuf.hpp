// LeakyBuf: a bounded free list of fixed-size byte buffers shared by all connections. It never
// waits and never refuses: Get makes a new zero-filled buffer when the list is empty, Put drops
// the buffer when the list is full. PoolBuffer holds one such buffer for as long as it is needed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <type_traits>
#include <vector>

#include "murkwire/platform/staticinit.hpp"

namespace murkwire {

inline constexpr int64_t leakyBufSize = 4108;  // relay and tunnel buffer size
inline constexpr int64_t maxNBuf = 2048;       // idle buffers kept at most
// The second pool: the larger buffers a busy relay reads into, and the tunnel's ciphertext
// buffers for writes beyond leakyBufSize.
inline constexpr int64_t largeBufSize = 65536;
inline constexpr int64_t maxNLargeBuf = 128;  // at most 8 MiB idle
// The third: the buffers of a relay whose reads keep filling the large ones, which moves a
// stream with a sixteenth of the system calls, wake-ups and segments per byte. A process holds
// at most maxHugeBufInUse of them at once (64 MiB); a relay that finds none to spare stays with
// the large ones.
inline constexpr int64_t hugeBufSize = 1 << 20;
inline constexpr int64_t maxNHugeBuf = 8;  // at most 8 MiB idle
inline constexpr int64_t maxHugeBufInUse = 64;

using Buffer = std::vector<uint8_t>;

class LeakyBuf {
 public:
  // constexpr so that the process-wide pool is ready before any other initialisation runs.
  // maxInUse: how many of its buffers may be out at once for Spare to say yes; 0 for no bound.
  MURKWIRE_CONSTEXPR_WITH_MUTEX LeakyBuf(int64_t n, int64_t bufSize, int64_t maxInUse = 0)
      : bufSize_(bufSize), cap_(static_cast<size_t>(n)), maxInUse_(maxInUse) {
    if (!constantInit()) freeList_.reserve(cap_);
  }
  LeakyBuf(const LeakyBuf&) = delete;
  LeakyBuf& operator=(const LeakyBuf&) = delete;

  // An idle buffer with its old contents, or a new zero-filled one when none is idle.
  Buffer Get();
  // Dies with "invalid buffer size that's put into leaky buffer" when b's length is not bufSize.
  void Put(Buffer b);
  size_t idle() const;  // number of idle buffers, for tests
  // Whether fewer than maxInUse of its buffers are out: one taken now stays within the bound
  // (give or take the takers of other threads at the same moment).
  bool Spare() const {
    return maxInUse_ == 0 || inUse_.load(std::memory_order_relaxed) < maxInUse_;
  }
  int64_t inUse() const { return inUse_.load(std::memory_order_relaxed); }

 private:
  int64_t bufSize_;
  mutable std::mutex mu_;
  std::vector<Buffer> freeList_;  // capacity reserved once; never grows past n
  size_t cap_;
  int64_t maxInUse_;
  std::atomic<int64_t> inUse_{0};  // buffers Get has given out and Put not yet taken back
};

std::unique_ptr<LeakyBuf> NewLeakyBuf(int64_t n, int64_t bufSize);
// The process-wide pools: maxNBuf buffers of leakyBufSize bytes, maxNLargeBuf of
// largeBufSize, and maxNHugeBuf of hugeBufSize (maxHugeBufInUse out at once). Constant-initialised,
// so they are usable from any other initialiser, and never destroyed.
extern LeakyBuf& leakyBuf;
extern LeakyBuf& largeBuf;
extern LeakyBuf& hugeBuf;

// One pool buffer, held from take (or construction) until release or destruction, which give it
// back to the pool it came from. Empty when it holds none. Move-only.
class PoolBuffer {
 public:
  PoolBuffer() = default;
  explicit PoolBuffer(LeakyBuf& pool) { take(pool); }
  ~PoolBuffer() { release(); }
  PoolBuffer(PoolBuffer&& o) noexcept : pool_(o.pool_), buf_(std::move(o.buf_)) {
    o.pool_ = nullptr;
  }
  PoolBuffer& operator=(PoolBuffer&& o) noexcept {
    if (this != &o) {
      release();
      pool_ = o.pool_;
      buf_ = std::move(o.buf_);
      o.pool_ = nullptr;
    }
    return *this;
  }

  // Gives back what is held, then takes a buffer of pool.
  void take(LeakyBuf& pool) {
    release();
    buf_ = pool.Get();
    pool_ = &pool;
  }
  // Takes a buffer of pool if the pool has one to spare; otherwise holds what it held.
  bool tryTake(LeakyBuf& pool) {
    if (!pool.Spare()) return false;
    take(pool);
    return true;
  }
  void release() {
    if (pool_) pool_->Put(std::move(buf_));
    pool_ = nullptr;
    buf_ = Buffer();
  }

  bool held() const { return pool_ != nullptr; }
  const LeakyBuf* pool() const { return pool_; }
  std::span<uint8_t> span() { return buf_; }
  uint8_t* data() { return buf_.data(); }
  size_t size() const { return buf_.size(); }

 private:
  LeakyBuf* pool_ = nullptr;
  Buffer buf_;
};

}  // namespace murkwire

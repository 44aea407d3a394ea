// LeakyBuf: a bounded free list of fixed-size byte buffers shared by all connections. It never
// waits and never refuses: Get makes a new zero-filled buffer when the list is empty, Put drops
// the buffer when the list is full.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

namespace murkwire {

inline constexpr int64_t leakyBufSize = 4108;  // relay and tunnel buffer size
inline constexpr int64_t maxNBuf = 2048;       // idle buffers kept at most

using Buffer = std::vector<uint8_t>;

class LeakyBuf {
 public:
  // constexpr so that the process-wide pool is ready before any other initialisation runs.
  constexpr LeakyBuf(int64_t n, int64_t bufSize) : bufSize_(bufSize), cap_(static_cast<size_t>(n)) {
    if (!std::is_constant_evaluated()) freeList_.reserve(cap_);
  }
  LeakyBuf(const LeakyBuf&) = delete;
  LeakyBuf& operator=(const LeakyBuf&) = delete;

  // An idle buffer with its old contents, or a new zero-filled one when none is idle.
  Buffer Get();
  // Dies with "invalid buffer size that's put into leaky buffer" when b's length is not bufSize.
  void Put(Buffer b);
  size_t idle() const;  // number of idle buffers, for tests

 private:
  int64_t bufSize_;
  mutable std::mutex mu_;
  std::vector<Buffer> freeList_;  // capacity reserved once; never grows past n
  size_t cap_;
};

std::unique_ptr<LeakyBuf> NewLeakyBuf(int64_t n, int64_t bufSize);
// The process-wide pool: maxNBuf buffers of leakyBufSize bytes. Constant-initialised, so it is
// usable from any other initialiser, and never destroyed.
extern LeakyBuf& leakyBuf;

}  // namespace murkwire

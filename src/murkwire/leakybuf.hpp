// LeakyBuf: a bounded free list of fixed-size byte buffers shared by all connections. It never
// waits and never refuses: Get makes a new zero-filled buffer when the list is empty, Put drops
// the buffer when the list is full.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace murkwire {

inline constexpr int64_t leakyBufSize = 4108;  // relay and tunnel buffer size
inline constexpr int64_t maxNBuf = 2048;       // idle buffers kept at most

using Buffer = std::vector<uint8_t>;

class LeakyBuf {
 public:
  LeakyBuf(int64_t n, int64_t bufSize);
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
extern LeakyBuf& leakyBuf;  // the process-wide pool: maxNBuf buffers of leakyBufSize bytes

}  // namespace murkwire

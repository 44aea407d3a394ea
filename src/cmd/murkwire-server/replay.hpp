// The memory of client IVs that lets murkwire-server refuse a recorded connection played back
// to it: bounded in size, shared by every worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace murkwire::server {

// Two Bloom filters of one generation each: IVs go into the current one, a look-up asks both,
// and when the current one holds a generation's count of IVs the older one is emptied and
// becomes current. So the last perGeneration IVs at least are always remembered, older ones
// are forgotten, and the memory is fixed at construction. The filters' size and hash count
// keep the chance that a fresh IV is taken for a seen one at or below one in a million (about
// 2e-7 at full load for both together). Bit positions come from a hash keyed at random per
// process, so that no client can aim IVs at chosen bits. Safe to call from any thread.
class IvFilter {
 public:
  explicit IvFilter(size_t perGeneration = 1'000'000);

  // Remembers iv; false when it was seen before (or, rarely, looks as if it was).
  bool firstSeen(std::span<const uint8_t> iv);

  // How full the current generation is, from 0 to 1: when it reaches 1 the older generation is
  // forgotten.
  double fill();

  // The bytes the filters take: 8 MiB at the default size.
  size_t memoryBytes() const { return 2 * words_ * sizeof(uint64_t); }

 private:
  static constexpr int hashCount = 20;

  std::mutex mu_;
  size_t perGeneration_;
  size_t words_;      // per filter
  uint64_t bitMask_;  // bits per filter, a power of two, less one
  std::vector<uint64_t> bits_[2];
  size_t current_ = 0;
  size_t count_ = 0;  // IVs added to the current filter
  uint8_t key_[16];
};

}  // namespace murkwire::server

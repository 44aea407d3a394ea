// Piece lengths and choices for the fuzz targets, from a small xorshift generator seeded by the
// input, so that the bytes behind the seed stay the peer's bytes as the fuzzer mutates them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace murkwire::fuzzing {

struct Cutter {
  uint32_t state;
  uint32_t next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
  // 1 to 12 bytes: cuts that fall inside every field of a small message.
  size_t small() { return 1 + next() % 12; }
  // Mostly small, now and then beyond the pool buffer's size.
  size_t size() {
    uint32_t r = next();
    return r % 16 == 0 ? 1 + r % 9000 : 1 + r % 64;
  }
};

}  // namespace murkwire::fuzzing

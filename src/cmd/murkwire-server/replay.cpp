// IvFilter: a keyed 128-bit hash of the IV split into two halves, and the Bloom filter's bit
// positions as h1 + i * h2 (double hashing).
#include "murkwire-server/replay.hpp"

#include <sodium.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace murkwire::server {

namespace {

// Bits per IV for a false-match rate of 5e-7 in each filter, 1e-6 for both: -ln(p) / ln(2)^2.
constexpr double bitsPerIv = 30.2;

}  // namespace

IvFilter::IvFilter(size_t perGeneration) : perGeneration_(std::max<size_t>(perGeneration, 1)) {
  uint64_t bits = std::bit_ceil(
      static_cast<uint64_t>(std::ceil(static_cast<double>(perGeneration_) * bitsPerIv)));
  bits = std::max<uint64_t>(bits, 64);
  bitMask_ = bits - 1;
  words_ = static_cast<size_t>(bits / 64);
  bits_[0].assign(words_, 0);
  bits_[1].assign(words_, 0);
  if (sodium_init() < 0) std::abort();
  randombytes_buf(key_, sizeof key_);
}

bool IvFilter::firstSeen(std::span<const uint8_t> iv) {
  static_assert(crypto_shorthash_siphashx24_BYTES == 16 &&
                crypto_shorthash_siphashx24_KEYBYTES == sizeof(IvFilter::key_));
  uint8_t h[16];
  crypto_shorthash_siphashx24(h, iv.data(), iv.size(), key_);
  uint64_t h1, h2;
  std::memcpy(&h1, h, 8);
  std::memcpy(&h2, h + 8, 8);
  h2 |= 1;  // odd, so that the positions cycle through the whole power-of-two table

  std::lock_guard lock(mu_);
  bool seen[2] = {true, true};
  for (int i = 0; i < hashCount; i++) {
    uint64_t bit = (h1 + static_cast<uint64_t>(i) * h2) & bitMask_;
    for (int f = 0; f < 2; f++)
      if (!(bits_[f][bit / 64] >> (bit % 64) & 1)) seen[f] = false;
  }
  if (seen[0] || seen[1]) return false;

  if (count_ == perGeneration_) {
    current_ ^= 1;
    std::fill(bits_[current_].begin(), bits_[current_].end(), 0);
    count_ = 0;
  }
  auto& filter = bits_[current_];
  for (int i = 0; i < hashCount; i++) {
    uint64_t bit = (h1 + static_cast<uint64_t>(i) * h2) & bitMask_;
    filter[bit / 64] |= uint64_t{1} << (bit % 64);
  }
  count_++;
  return true;
}

double IvFilter::fill() {
  std::lock_guard lock(mu_);
  return static_cast<double>(count_) / static_cast<double>(perGeneration_);
}

}  // namespace murkwire::server

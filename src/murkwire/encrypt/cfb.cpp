// CFB deciphering in bulk: each chunk's keystream is the encryption of the register and of the
// chunk's own ciphertext shifted by a block, made before the chunk is XORed (perhaps in place).
#include "murkwire/encrypt/cfb.hpp"

#include <algorithm>
#include <cstring>

#include "murkwire/base/check.hpp"

namespace murkwire {

namespace {

// dst = src XOR ks over n bytes, dst being src or disjoint from it; ks is disjoint from both.
// Sixteen bytes at a time through the compiler's vector type, which every target has.
void xorInto(uint8_t* dst, const uint8_t* src, const uint8_t* ks, size_t n) {
  using V = uint8_t __attribute__((vector_size(16)));
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    V a, k;
    std::memcpy(&a, src + i, 16);
    std::memcpy(&k, ks + i, 16);
    a ^= k;
    std::memcpy(dst + i, &a, 16);
  }
  for (; i < n; ++i) dst[i] = src[i] ^ ks[i];
}

}  // namespace

BulkCfbDecipher::BulkCfbDecipher(size_t blockSize, std::span<const uint8_t> iv)
    : blockSize_(static_cast<uint8_t>(blockSize)), used_(static_cast<uint8_t>(blockSize)) {
  MURKWIRE_CHECK((blockSize == 8 || blockSize == 16) && iv.size() == blockSize,
                 "CFB block and IV of 8 or 16 bytes");
  std::memcpy(reg_.data(), iv.data(), blockSize);
}

Error BulkCfbDecipher::xorKeyStream(uint8_t* dst, const uint8_t* src, size_t n) {
  const size_t b = blockSize_;
  if (used_ < b) {  // the rest of a block an earlier call began
    const size_t k = std::min(n, b - used_);
    for (size_t i = 0; i < k; ++i) {
      const uint8_t c = src[i];  // read before dst, which may be src, is written
      dst[i] = c ^ reg_[used_ + i];
      reg_[used_ + i] = c;
    }
    used_ = static_cast<uint8_t>(used_ + k);
    dst += k;
    src += k;
    n -= k;
  }
  // Here n is 0 or reg_ holds the last whole ciphertext block.
  alignas(64) uint8_t ks[chunkBytes];
  while (n > 0) {
    const size_t blocks = std::min((n + b - 1) / b, chunkBytes / b);
    const size_t bytes = std::min(n, blocks * b);
    const size_t lead = (blocks - 1) * b;  // the whole blocks that feed the block after them
    // The first block's keystream comes from the register, the others' straight from the input.
    if (Error e = encryptBlocks(ks, reg_.data(), 1)) return e;
    if (lead > 0) {
      if (Error e = encryptBlocks(ks + b, src, blocks - 1)) return e;
    }
    // The chunk's last block, whole or begun, becomes the register before dst overwrites it.
    const size_t tail = bytes - lead;
    for (size_t i = 0; i < b; ++i) reg_[i] = i < tail ? src[lead + i] : ks[lead + i];
    used_ = static_cast<uint8_t>(tail);
    xorInto(dst, src, ks, bytes);
    dst += bytes;
    src += bytes;
    n -= bytes;
  }
  return {};
}

}  // namespace murkwire

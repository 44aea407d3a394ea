// CFB deciphering in bulk over a block cipher's plain block encryption, for libraries whose own
// CFB deciphering runs block after block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "murkwire/base/error.hpp"
#include "murkwire/encrypt/stream.hpp"

namespace murkwire {

// Plaintext block i is ciphertext block i XOR E(ciphertext block i - 1), E(IV) for the first:
// every E a call needs is known from its input, so they run as a bulk encryption per chunk of
// the input (keystream of at most chunkBytes, on the stack) instead of one after the other. A block
// cut across calls keeps its keystream and the ciphertext read so far in a register of one block;
// deciphering in place works, the ciphertext a later block needs being kept before it is
// overwritten. No call allocates.
class BulkCfbDecipher : public Stream {
 public:
  static constexpr size_t chunkBytes = 4096;

  // blockSize is 8 or 16 and iv one block; anything else is a programming error, stopped.
  BulkCfbDecipher(size_t blockSize, std::span<const uint8_t> iv);

 protected:
  size_t blockSize() const { return blockSize_; }

 private:
  // out = E(in) for whole blocks; out and in are disjoint.
  virtual Error encryptBlocks(uint8_t* out, const uint8_t* in, size_t blocks) = 0;

  Error xorKeyStream(uint8_t* dst, const uint8_t* src, size_t n) final;

  std::array<uint8_t, 16> reg_;
  // used_ == blockSize_: reg_ is the last whole ciphertext block (the IV at first). Otherwise a
  // block is begun: reg_[0, used_) holds its ciphertext so far, reg_[used_, blockSize_) the rest
  // of its keystream. One byte each, as every connection holds a stream per direction.
  const uint8_t blockSize_;
  uint8_t used_;
};

}  // namespace murkwire

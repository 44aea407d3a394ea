// Stream constructions: one constructor per kind of method, each turning a derived key and an
// IV into a keystream object whose output depends only on the concatenation of its input.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "murkwire/base/error.hpp"

namespace murkwire {

enum DecOrEnc : int { Decrypt = 0, Encrypt = 1 };

class Stream {
 public:
  virtual ~Stream() = default;
  // dst[i] = src[i] XOR keystream[position + i] for the src.size() bytes of src; the position
  // advances by src.size(). dst must hold at least src.size() bytes and be either the same
  // region as src or disjoint from it: any other pair is refused with errStreamRegions. Also
  // fails when the stream would run past the end of its keystream (chacha20-ietf's 32-bit
  // block counter). On failure nothing is written and the position does not move.
  Error XORKeyStream(std::span<uint8_t> dst, std::span<const uint8_t> src);

 private:
  // The same over n bytes, the regions already checked.
  virtual Error xorKeyStream(uint8_t* dst, const uint8_t* src, size_t n) = 0;
};

// What XORKeyStream returns for a destination shorter than the source or one that overlaps it
// without being the same region.
extern const Error errStreamRegions;

// What a "chacha20-ietf" stream returns, instead of repeating keystream, once its 32-bit block
// counter would pass its last value: one stream carries at most (2^32 - 1) * 64 bytes.
extern const Error errKeystreamExhausted;

using StreamCtor = Result<std::unique_ptr<Stream>> (*)(std::span<const uint8_t> key,
                                                       std::span<const uint8_t> iv, DecOrEnc doe);

Result<std::unique_ptr<Stream>> newAESCFBStream(std::span<const uint8_t> key,
                                                std::span<const uint8_t> iv, DecOrEnc doe);
Result<std::unique_ptr<Stream>> newAESCTRStream(std::span<const uint8_t> key,
                                                std::span<const uint8_t> iv, DecOrEnc doe);
Result<std::unique_ptr<Stream>> newDESStream(std::span<const uint8_t> key,
                                             std::span<const uint8_t> iv, DecOrEnc doe);
Result<std::unique_ptr<Stream>> newBlowFishStream(std::span<const uint8_t> key,
                                                  std::span<const uint8_t> iv, DecOrEnc doe);
Result<std::unique_ptr<Stream>> newCast5Stream(std::span<const uint8_t> key,
                                               std::span<const uint8_t> iv, DecOrEnc doe);
Result<std::unique_ptr<Stream>> newRC4MD5Stream(std::span<const uint8_t> key,
                                                std::span<const uint8_t> iv, DecOrEnc doe);
Result<std::unique_ptr<Stream>> newChaCha20Stream(std::span<const uint8_t> key,
                                                  std::span<const uint8_t> iv, DecOrEnc doe);
Result<std::unique_ptr<Stream>> newChaCha20IETFStream(std::span<const uint8_t> key,
                                                      std::span<const uint8_t> iv, DecOrEnc doe);
Result<std::unique_ptr<Stream>> newSalsa20Stream(std::span<const uint8_t> key,
                                                 std::span<const uint8_t> iv, DecOrEnc doe);

// The primitives beneath two of the constructions, for known-answer and limit tests: plain RC4
// under a key of 1 to 256 bytes, and ChaCha20 (IV of 8 or 12 bytes, as newChaCha20Stream and
// newChaCha20IETFStream) whose keystream starts at block firstBlock instead of 0. With a 12-byte
// IV firstBlock must be below 2^32 - 1, and the stream still stops at the end of the counter.
Result<std::unique_ptr<Stream>> newRC4Stream(std::span<const uint8_t> key);
Result<std::unique_ptr<Stream>> newChaCha20StreamAt(std::span<const uint8_t> key,
                                                    std::span<const uint8_t> iv,
                                                    uint64_t firstBlock);

}  // namespace murkwire

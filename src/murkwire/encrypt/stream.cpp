// The nine stream constructors: each checks the key and IV its method allows and lays them out
// for the primitive beneath, which the crypto backend builds once per stream.
#include "murkwire/encrypt/stream.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "murkwire/encrypt/cipher.hpp"
#include "murkwire/encrypt/primitives.hpp"

namespace murkwire {

const Error errStreamRegions(
    "cipher: the destination is shorter than the source or overlaps it without being the same "
    "region");

Error Stream::XORKeyStream(std::span<uint8_t> dst, std::span<const uint8_t> src) {
  const size_t n = src.size();
  if (dst.size() < n) return errStreamRegions;
  if (n == 0) return xorKeyStream(dst.data(), src.data(), 0);
  auto d = reinterpret_cast<uintptr_t>(dst.data());
  auto s = reinterpret_cast<uintptr_t>(src.data());
  if (d != s && d < s + n && s < d + n) return errStreamRegions;
  return xorKeyStream(dst.data(), src.data(), n);
}

const Error errKeystreamExhausted(
    "chacha20-ietf: keystream exhausted: one direction of a connection carries at most "
    "274877906880 bytes");

namespace {

using primitives::Algo;
using StreamResult = Result<std::unique_ptr<Stream>>;

StreamResult fail(std::string msg) { return {nullptr, Error(std::move(msg))}; }

constexpr uint64_t unlimited = std::numeric_limits<uint64_t>::max();

// A block cipher ready for CFB: the algorithm, its key, and why it refused the key if it did.
struct Block {
  Algo algo;
  std::span<const uint8_t> key;
  size_t blockSize;
  Error err;
};

Block newBlock(Algo algo, std::span<const uint8_t> key, size_t blockSize, bool keyOk,
               const char* name) {
  Error err;
  if (!keyOk) err = Error(std::string(name) + ": invalid key size " + std::to_string(key.size()));
  return {algo, key, blockSize, err};
}

Error checkIv(std::span<const uint8_t> iv, size_t want) {
  if (iv.size() == want) return {};
  return Error("cipher: IV length " + std::to_string(iv.size()) + " is not the block size " +
               std::to_string(want));
}

// The CFB helper: the block cipher's error if it has one, else an encrypt stream for Encrypt
// and a decrypt stream for any other direction.
StreamResult newStream(const Block& block, std::span<const uint8_t> iv, DecOrEnc doe) {
  if (block.err) return {nullptr, block.err};
  if (Error e = checkIv(iv, block.blockSize)) return {nullptr, e};
  return primitives::libraryStream(block.algo, block.key, iv, doe == Encrypt, unlimited);
}

bool aesKey(size_t n) { return n == 16 || n == 24 || n == 32; }

Algo aesAlgo(size_t keyLen, bool ctr) {
  size_t i = keyLen == 16 ? 0 : keyLen == 24 ? 1 : 2;
  return static_cast<Algo>(static_cast<size_t>(ctr ? Algo::aes128ctr : Algo::aes128cfb) + i);
}

// ChaCha20 runs on words 12 to 15 of its state as a 16-byte IV. With a 12-byte nonce word 12 is
// the 32-bit block counter; with an 8-byte nonce words 12 and 13 are the 64-bit counter, into
// which the library carries.
StreamResult chacha20(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                      uint64_t firstBlock) {
  if (key.size() != 32) return fail("chacha20: wrong key size " + std::to_string(key.size()));
  std::array<uint8_t, 16> words{};
  uint64_t limit = unlimited;
  if (iv.size() == 12) {
    constexpr uint64_t blocks = (uint64_t{1} << 32) - 1;  // counter values 0 to 2^32 - 2
    if (firstBlock >= blocks) return fail("chacha20: first block past the 32-bit counter");
    limit = (blocks - firstBlock) * 64;
    for (int i = 0; i < 4; ++i) words[i] = static_cast<uint8_t>(firstBlock >> (8 * i));
    std::memcpy(words.data() + 4, iv.data(), 12);
  } else if (iv.size() == 8) {
    for (int i = 0; i < 8; ++i) words[i] = static_cast<uint8_t>(firstBlock >> (8 * i));
    std::memcpy(words.data() + 8, iv.data(), 8);
  } else {
    return fail("chacha20: wrong nonce size " + std::to_string(iv.size()));
  }
  return primitives::libraryStream(Algo::chacha20, key, words, true, limit);
}

}  // namespace

StreamResult newAESCFBStream(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                             DecOrEnc doe) {
  bool ok = aesKey(key.size());
  return newStream(newBlock(ok ? aesAlgo(key.size(), false) : Algo::aes128cfb, key, 16, ok, "aes"),
                   iv, doe);
}

StreamResult newAESCTRStream(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                             DecOrEnc doe) {
  if (!aesKey(key.size())) return fail("aes: invalid key size " + std::to_string(key.size()));
  if (Error e = checkIv(iv, 16)) return {nullptr, e};
  return primitives::libraryStream(aesAlgo(key.size(), true), key, iv, true, unlimited);
}

StreamResult newDESStream(std::span<const uint8_t> key, std::span<const uint8_t> iv, DecOrEnc doe) {
  // DES keys without looking at the parity bits, and takes weak keys, as wanted.
  return newStream(newBlock(Algo::descfb, key, 8, key.size() == 8, "des"), iv, doe);
}

StreamResult newBlowFishStream(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                               DecOrEnc doe) {
  bool ok = key.size() >= 1 && key.size() <= 56;
  return newStream(newBlock(Algo::bfcfb, key, 8, ok, "blowfish"), iv, doe);
}

StreamResult newCast5Stream(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                            DecOrEnc doe) {
  return newStream(newBlock(Algo::cast5cfb, key, 8, key.size() == 16, "cast5"), iv, doe);
}

StreamResult newRC4MD5Stream(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                             DecOrEnc doe) {
  std::vector<uint8_t> material(key.begin(), key.end());
  material.insert(material.end(), iv.begin(), iv.end());
  std::array<uint8_t, 16> rc4key = md5sum(material);
  return newRC4Stream(rc4key);
}

StreamResult newRC4Stream(std::span<const uint8_t> key) {
  if (key.empty() || key.size() > 256) {
    return fail("rc4: invalid key size " + std::to_string(key.size()));
  }
  return primitives::libraryStream(Algo::rc4, key, {}, true, unlimited);
}

StreamResult newChaCha20Stream(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                               DecOrEnc doe) {
  return chacha20(key, iv, 0);
}

StreamResult newChaCha20IETFStream(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                   DecOrEnc doe) {
  return chacha20(key, iv, 0);
}

StreamResult newChaCha20StreamAt(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                 uint64_t firstBlock) {
  return chacha20(key, iv, firstBlock);
}

StreamResult newSalsa20Stream(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                              DecOrEnc doe) {
  if (key.size() < 32 || iv.size() < 8) return fail("salsa20: key or IV too short");
  return primitives::libraryStream(Algo::salsa20, key.first(32), iv.first(8), true, unlimited);
}

}  // namespace murkwire

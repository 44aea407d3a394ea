// The nine stream constructors. Eight wrap one OpenSSL cipher context each, made once when the
// stream is built; salsaStreamCipher runs libsodium's Salsa20 at a block counter of its own.
#include "murkwire/encrypt/stream.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <climits>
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
using primitives::openSSLError;
using StreamResult = Result<std::unique_ptr<Stream>>;

StreamResult fail(std::string msg) { return {nullptr, Error(std::move(msg))}; }

using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// One OpenSSL cipher context, which keeps the keystream position (CFB register, CTR counter,
// RC4 state, ChaCha20 block) between calls, partial blocks included.
class EvpStream final : public Stream {
 public:
  // limit: the most bytes this stream may ever produce.
  EvpStream(CtxPtr ctx, uint64_t limit) : ctx_(std::move(ctx)), remaining_(limit) {}

  Error xorKeyStream(uint8_t* out, const uint8_t* in, size_t n) override {
    if (n > remaining_) return errKeystreamExhausted;
    remaining_ -= n;
    for (size_t left = n; left > 0;) {
      int chunk = static_cast<int>(std::min<size_t>(left, INT_MAX / 2));
      int outl = 0;
      if (EVP_CipherUpdate(ctx_.get(), out, &outl, in, chunk) != 1) {
        return Error(openSSLError("cipher update"));
      }
      in += chunk;
      out += chunk;
      left -= static_cast<size_t>(chunk);
    }
    return {};
  }

 private:
  CtxPtr ctx_;
  uint64_t remaining_;
};

constexpr uint64_t unlimited = std::numeric_limits<uint64_t>::max();

// Builds a context for algo with key and a full-length IV; enc selects the direction, which
// only CFB distinguishes.
StreamResult newEvpStream(Algo algo, std::span<const uint8_t> key, std::span<const uint8_t> iv,
                          bool enc, uint64_t limit = unlimited) {
  const EVP_CIPHER* cipher = primitives::cipher(algo);
  if (cipher == nullptr) return fail(primitives::unavailable(algo));
  CtxPtr ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher, nullptr, nullptr, enc, nullptr) != 1) {
    return fail(openSSLError("cipher init"));
  }
  if (static_cast<size_t>(EVP_CIPHER_CTX_get_key_length(ctx.get())) != key.size() &&
      EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size())) != 1) {
    return fail(openSSLError("cipher key length"));
  }
  if (EVP_CipherInit_ex2(ctx.get(), nullptr, key.data(), iv.data(), enc, nullptr) != 1) {
    return fail(openSSLError("cipher init"));
  }
  return {std::make_unique<EvpStream>(std::move(ctx), limit), {}};
}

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
  return newEvpStream(block.algo, block.key, iv, doe == Encrypt);
}

bool aesKey(size_t n) { return n == 16 || n == 24 || n == 32; }

Algo aesAlgo(size_t keyLen, bool ctr) {
  size_t i = keyLen == 16 ? 0 : keyLen == 24 ? 1 : 2;
  return static_cast<Algo>(static_cast<size_t>(ctr ? Algo::aes128ctr : Algo::aes128cfb) + i);
}

// salsaStreamCipher: the Salsa20/20 keystream consumed continuously across calls. Whole groups
// of 8 blocks go from src to dst through libsodium's call that starts at a given block. The
// rest of a call is XORed from one group of keystream made ahead into ks_, whose unused bytes
// the next call takes first. Groups of 8 keep every block on libsodium's widest vector path,
// which works on 8 blocks at once: block by block it is several times slower, and a relay-sized
// call would meet a few such blocks each time.
class salsaStreamCipher final : public Stream {
 public:
  salsaStreamCipher(std::span<const uint8_t> key, std::span<const uint8_t> iv) {
    std::memcpy(nonce_.data(), iv.data(), nonce_.size());
    std::memcpy(key_.data(), key.data(), key_.size());
  }

 private:
  static constexpr size_t blockSize = 64;
  static constexpr size_t groupSize = 8 * blockSize;

  Error xorKeyStream(uint8_t* dst, const uint8_t* src, size_t n) override {
    if (counter_ < ksEnd_ && n > 0) {  // keystream made by an earlier call
      size_t k = std::min<uint64_t>(n, ksEnd_ - counter_);
      xorBytes(dst, src, ks_.data() + (counter_ - (ksEnd_ - groupSize)), k);
      advance(dst, src, n, k);
    }
    // counter_ is now at a block boundary: ks_ ends at one, and nothing else leaves it inside
    // a block.
    if (size_t direct = n - n % groupSize; direct > 0) {
      crypto_stream_salsa20_xor_ic(dst, src, direct, nonce_.data(), counter_ / blockSize,
                                   key_.data());
      advance(dst, src, n, direct);
    }
    if (n > 0) {
      static constexpr std::array<uint8_t, groupSize> zeros{};
      crypto_stream_salsa20_xor_ic(ks_.data(), zeros.data(), groupSize, nonce_.data(),
                                   counter_ / blockSize, key_.data());
      ksEnd_ = counter_ + groupSize;
      xorBytes(dst, src, ks_.data(), n);
      counter_ += n;
    }
    return {};
  }

  // dst and src are the same or disjoint, so one pass byte by byte is right for both.
  static void xorBytes(uint8_t* dst, const uint8_t* src, const uint8_t* ks, size_t n) {
    for (size_t i = 0; i < n; ++i) dst[i] = src[i] ^ ks[i];
  }

  void advance(uint8_t*& dst, const uint8_t*& src, size_t& n, size_t done) {
    dst += done;
    src += done;
    n -= done;
    counter_ += done;
  }

  std::array<uint8_t, 8> nonce_;
  std::array<uint8_t, 32> key_;
  uint64_t counter_ = 0;  // bytes processed so far
  uint64_t ksEnd_ = 0;    // ks_ holds the keystream bytes [ksEnd_ - groupSize, ksEnd_)
  std::array<uint8_t, groupSize> ks_;
};

// OpenSSL's ChaCha20 takes words 12 to 15 of the state as its 16-byte IV. With a 12-byte nonce
// word 12 is the 32-bit block counter; with an 8-byte nonce words 12 and 13 are the 64-bit
// counter, into which OpenSSL carries.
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
  return newEvpStream(Algo::chacha20, key, words, true, limit);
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
  return newEvpStream(aesAlgo(key.size(), true), key, iv, true);
}

StreamResult newDESStream(std::span<const uint8_t> key, std::span<const uint8_t> iv, DecOrEnc doe) {
  // OpenSSL keys DES without looking at the parity bits, as wanted.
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
  return newEvpStream(Algo::rc4, key, {}, true);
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
  return {std::make_unique<salsaStreamCipher>(key, iv), {}};
}

}  // namespace murkwire

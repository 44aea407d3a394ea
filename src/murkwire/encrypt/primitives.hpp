// The crypto library beneath the streams: one interface, one backend per library (OpenSSL with
// libsodium by default, libgcrypt where those are missing), picked when the program is built.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "murkwire/base/error.hpp"
#include "murkwire/encrypt/stream.hpp"

namespace murkwire::primitives {

enum class Algo {
  aes128cfb,
  aes192cfb,
  aes256cfb,
  aes128ctr,
  aes192ctr,
  aes256ctr,
  descfb,
  bfcfb,
  cast5cfb,
  rc4,
  chacha20,
  salsa20,
  count
};

// The library's keystream for algorithm a under key and iv, from its first byte. The caller has
// checked the sizes the methods allow; what each algorithm takes:
//   - the CFB algorithms: full-block feedback (CFB-128 for AES, CFB-64 for DES, Blowfish and
//     CAST5), iv one block; enciphering when encrypt is set, else deciphering, whose block
//     encryptions run in bulk over each call's ciphertext;
//   - the CTR algorithms: the whole 16-byte iv is the counter block, incremented big-endian;
//   - rc4: iv empty, a key of 1 to 256 bytes;
//   - chacha20: a 32-byte key and iv as state words 12 to 15 (16 bytes, little-endian words),
//     the block counter in word 12 carrying into word 13;
//   - salsa20: a 32-byte key and iv the 8-byte nonce, the block counter from 0.
// The stream produces at most limit bytes: a call that would pass that returns
// errKeystreamExhausted and changes nothing. Fails with the reason when a cannot run in this
// process (OpenSSL's legacy provider missing, say) or the library refuses the key.
Result<std::unique_ptr<Stream>> libraryStream(Algo a, std::span<const uint8_t> key,
                                              std::span<const uint8_t> iv, bool encrypt,
                                              uint64_t limit);

std::array<uint8_t, 16> md5(std::span<const uint8_t> d);

// Overwrites b with zeros in a way the compiler may not drop.
void wipe(std::span<uint8_t> b);

// The backend's name ("openssl" or "gcrypt"), for benchmarks and logs.
const char* backendName();

// Sets the libraries up; later calls return at once. The functions above call it themselves.
void init();

}  // namespace murkwire::primitives

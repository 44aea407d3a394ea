// Which library serves which algorithm, one table per build choice (MURKWIRE_CRYPTO in CMake),
// and the calls of primitives.hpp routed through it to the backends the build has.
#include "murkwire/encrypt/primitives.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "murkwire/encrypt/backend.hpp"

namespace murkwire::primitives {

namespace {

constexpr size_t algos = static_cast<size_t>(Algo::count);

struct Table {
  const char* name;
  std::array<Lib, algos> served;  // indexed by Algo
  Lib md5;                        // the key derivation's hash
};

[[maybe_unused]] constexpr Lib O = Lib::openssl;  // a choice's table may name one library only
[[maybe_unused]] constexpr Lib G = Lib::gcrypt;

// In Algo's order: aes-128/192/256 CFB, aes-128/192/256 CTR, DES, Blowfish, CAST5 (CFB), RC4,
// ChaCha20, Salsa20. "mixed" takes each from whichever library runs it faster on x86-64 with
// AES-NI (bench/cipher_bench's library table): libgcrypt's AES, in both modes, and its
// Blowfish, CAST5 and DES are the faster; OpenSSL's RC4 and ChaCha20 and libsodium's Salsa20.
#if defined(MURKWIRE_CRYPTO_MIXED)
constexpr Table table{"mixed", {G, G, G, G, G, G, G, G, G, O, O, O}, O};
#elif defined(MURKWIRE_CRYPTO_OPENSSL)
constexpr Table table{"openssl", {O, O, O, O, O, O, O, O, O, O, O, O}, O};
#elif defined(MURKWIRE_CRYPTO_GCRYPT)
constexpr Table table{"gcrypt", {G, G, G, G, G, G, G, G, G, G, G, G}, G};
#else
#error "MURKWIRE_CRYPTO_MIXED, MURKWIRE_CRYPTO_OPENSSL or MURKWIRE_CRYPTO_GCRYPT must be defined"
#endif

constexpr bool uses(Lib l) {
  return table.md5 == l ||
         std::find(table.served.begin(), table.served.end(), l) != table.served.end();
}
constexpr bool withOpenssl = uses(Lib::openssl);
constexpr bool withGcrypt = uses(Lib::gcrypt);

}  // namespace

Lib servedBy(Algo a) { return table.served[static_cast<size_t>(a)]; }

bool has(Lib l) { return l == Lib::openssl ? withOpenssl : withGcrypt; }

const char* libName(Lib l) { return l == Lib::openssl ? "openssl" : "gcrypt"; }

const char* backendName() { return table.name; }

void init() {
  if constexpr (withOpenssl) openssl::init();
  if constexpr (withGcrypt) gcrypt::init();
}

bool needsLegacyProvider(Algo a) {
  if constexpr (withOpenssl) return servedBy(a) == Lib::openssl && openssl::legacy(a);
  return false;
}

Result<std::unique_ptr<Stream>> libraryStreamOn(Lib l, Algo a, std::span<const uint8_t> key,
                                                std::span<const uint8_t> iv, bool encrypt,
                                                uint64_t limit) {
  if (l == Lib::openssl) {
    if constexpr (withOpenssl) {
      openssl::init();
      return openssl::stream(a, key, iv, encrypt, limit);
    }
  } else {
    if constexpr (withGcrypt) return gcrypt::stream(a, key, iv, encrypt, limit);
  }
  return {nullptr, Error(std::string("this build has no backend on ") + libName(l))};
}

Result<std::unique_ptr<Stream>> libraryStream(Algo a, std::span<const uint8_t> key,
                                              std::span<const uint8_t> iv, bool encrypt,
                                              uint64_t limit) {
  return libraryStreamOn(servedBy(a), a, key, iv, encrypt, limit);
}

std::array<uint8_t, 16> md5(std::span<const uint8_t> d) {
  if constexpr (table.md5 == Lib::openssl) {
    return openssl::md5(d);
  } else {
    return gcrypt::md5(d);
  }
}

void wipe(std::span<uint8_t> b) {
  volatile uint8_t* p = b.data();
  for (size_t i = 0; i < b.size(); ++i) p[i] = 0;
}

}  // namespace murkwire::primitives

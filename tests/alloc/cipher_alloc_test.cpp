// Steady-state encryption allocates nothing: every allocation made through operator new or
// through OpenSSL's allocator (and libgcrypt's, in the build over that backend) is counted on
// the calling thread while a test asks for it.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#ifdef MURKWIRE_COUNT_GCRYPT
#include <gcrypt.h>
#endif

#include <cstdlib>
#include <new>

#include "murkwire/encrypt/cipher.hpp"
#include "murkwire/tunnel/leakybuf.hpp"
#include "unit/cipher_test_util.hpp"

namespace {

thread_local bool counting = false;
thread_local size_t allocations = 0;

void* counted(size_t n) {
  if (counting) ++allocations;
  return std::malloc(n == 0 ? 1 : n);
}

void* cryptoMalloc(size_t n, const char*, int) { return counted(n); }
void* cryptoRealloc(void* p, size_t n, const char*, int) {
  if (counting) ++allocations;
  return std::realloc(p, n);
}
void cryptoFree(void* p, const char*, int) { std::free(p); }

// OpenSSL accepts allocator hooks only before its first allocation, so install them before any
// static initialiser of the program (the method table fetches its ciphers in one).
bool cryptoHooked = false;
#ifdef MURKWIRE_COUNT_GCRYPT
void* gcryMalloc(size_t n) { return counted(n); }
void* gcryRealloc(void* p, size_t n) { return cryptoRealloc(p, n, nullptr, 0); }
int gcryIsSecure(const void*) { return 0; }
#endif
__attribute__((constructor(101))) void hookCrypto() {
  cryptoHooked = CRYPTO_set_mem_functions(cryptoMalloc, cryptoRealloc, cryptoFree) == 1;
#ifdef MURKWIRE_COUNT_GCRYPT
  // Before libgcrypt's first call, as it asks.
  gcry_set_allocation_handler(gcryMalloc, gcryMalloc, gcryIsSecure, gcryRealloc, std::free);
#endif
}

struct Count {
  Count() {
    allocations = 0;
    counting = true;
  }
  size_t stop() {
    counting = false;
    return allocations;
  }
};

}  // namespace

void* operator new(size_t n) {
  void* p = counted(n);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace murkwire {
namespace {

using namespace testutil;

TEST(CipherAllocations, HooksSeeAllocations) {
  EXPECT_TRUE(cryptoHooked) << "OpenSSL allocated before the hook; its calls go uncounted";
  Count c;
  auto p = std::make_unique<int>(1);
  EXPECT_EQ(c.stop(), 1u);
  Count viaOpenSSL;
  EVP_CIPHER_CTX_free(EVP_CIPHER_CTX_new());
  EXPECT_GE(viaOpenSSL.stop(), 1u);
#ifdef MURKWIRE_COUNT_GCRYPT
  ASSERT_TRUE(gcry_check_version(nullptr));
  Count viaGcrypt;
  gcry_cipher_hd_t h = nullptr;
  ASSERT_FALSE(gcry_cipher_open(&h, GCRY_CIPHER_AES128, GCRY_CIPHER_MODE_CFB, 0));
  gcry_cipher_close(h);
  EXPECT_GE(viaGcrypt.stop(), 1u);
#endif
}

// The relay's shapes: pieces of many sizes up to a full pool buffer, into a separate buffer and
// in place; after a warm-up, no call allocates.
TEST(CipherAllocations, NoneInSteadyState) {
  for (const auto& [name, info] : cipherMethod()) {
    SCOPED_TRACE(name);
    auto [a, b, iv] = openEnds(name, "pw");

    Bytes src = pattern(4108), wire(4108), back(4108);
    auto round = [&](size_t n) {
      ASSERT_FALSE(a->encrypt({wire.data(), n}, std::span(src).first(n)));
      ASSERT_FALSE(b->decrypt({back.data(), n}, std::span(wire).first(n)));
      ASSERT_FALSE(b->decrypt({wire.data(), n}, std::span(wire).first(n)));  // in place
    };
    round(4000);  // warm-up
    Count c;
    for (int i = 0; i < 50; ++i) {
      round(1000 + i);
      round(4000 + i);
      round(1);
      round(4108);
    }
    EXPECT_EQ(c.stop(), 0u);
  }
}

// Salsa20 keeps the block a call begins in a block of its own: full 4108-byte pieces after a
// begun block allocate nothing, not even on the first call.
TEST(CipherAllocations, Salsa20NeedsNoBufferOfItsOwn) {
  auto c = NewCipher("salsa20", "pw").value->Copy();
  ASSERT_FALSE(c->initEncrypt().err);
  Bytes buf(4108);
  ASSERT_FALSE(c->encrypt({buf.data(), 10}, std::span(buf).first(10)));  // a block begun
  Count count;
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(c->encrypt({buf.data(), 4108}, buf));  // the block position moves on each time
  }
  EXPECT_EQ(count.stop(), 0u);
}

TEST(CipherAllocations, PoolGetAndPutOnceWarm) {
  leakyBuf.Put(leakyBuf.Get());
  largeBuf.Put(largeBuf.Get());
  Count c;
  for (int i = 0; i < 100; ++i) leakyBuf.Put(leakyBuf.Get());
  // The relay's guard, switching between the pools as a relay that grows and shrinks does.
  PoolBuffer held;
  for (int i = 0; i < 100; ++i) {
    held.take(i % 2 ? largeBuf : leakyBuf);
    held.release();
  }
  EXPECT_EQ(c.stop(), 0u);
}

}  // namespace
}  // namespace murkwire

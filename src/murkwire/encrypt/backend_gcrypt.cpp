// The primitives on libgcrypt (the only library of a build where OpenSSL and libsodium are
// missing): one cipher handle per stream, in the library's own CFB, CTR and stream modes.
#include <gcrypt.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "murkwire/base/check.hpp"
#include "murkwire/encrypt/backend.hpp"

namespace murkwire::primitives::gcrypt {

namespace {

struct AlgoParams {
  int algo;
  int mode;
};

constexpr std::array<AlgoParams, static_cast<size_t>(Algo::count)> params{{
    {GCRY_CIPHER_AES128, GCRY_CIPHER_MODE_CFB},
    {GCRY_CIPHER_AES192, GCRY_CIPHER_MODE_CFB},
    {GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_CFB},
    {GCRY_CIPHER_AES128, GCRY_CIPHER_MODE_CTR},
    {GCRY_CIPHER_AES192, GCRY_CIPHER_MODE_CTR},
    {GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_CTR},
    {GCRY_CIPHER_DES, GCRY_CIPHER_MODE_CFB},
    {GCRY_CIPHER_BLOWFISH, GCRY_CIPHER_MODE_CFB},
    {GCRY_CIPHER_CAST5, GCRY_CIPHER_MODE_CFB},
    {GCRY_CIPHER_ARCFOUR, GCRY_CIPHER_MODE_STREAM},
    {GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_STREAM},
    {GCRY_CIPHER_SALSA20, GCRY_CIPHER_MODE_STREAM},
}};

struct Library {
  Library() {
    // Older at run time than the headers it was built with: nothing below can be trusted.
    MURKWIRE_CHECK(gcry_check_version(GCRYPT_VERSION) != nullptr,
                   "libgcrypt is older than the one built against");
    // No secure memory: it is a small locked pool, sized for a few long-lived secrets, that
    // every cipher handle would be carved from; two handles per connection would exhaust it
    // after a few hundred connections. Locking pages buys nothing here either: the derived key
    // already lives in ordinary memory, and every stream's key is derived from it.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  }
};

void setUp() { static const Library lib; }

using StreamResult = Result<std::unique_ptr<Stream>>;

Error gcryError(const char* what, gcry_error_t e) {
  return Error(std::string(what) + ": " + gcry_strerror(e));
}

struct HandleFree {
  void operator()(gcry_cipher_hd_t h) const { gcry_cipher_close(h); }
};
using Handle = std::unique_ptr<std::remove_pointer_t<gcry_cipher_hd_t>, HandleFree>;

// One cipher handle, which keeps the keystream position (CFB register, CTR counter, stream
// state, the unused part of a block) between calls.
class GcryStream final : public Stream {
 public:
  GcryStream(Handle h, bool decrypt, uint64_t limit)
      : h_(std::move(h)), decrypt_(decrypt), remaining_(limit) {}

 private:
  Error xorKeyStream(uint8_t* out, const uint8_t* in, size_t n) override {
    if (n > remaining_) return errKeystreamExhausted;
    remaining_ -= n;
    if (n == 0) return {};
    // In place is allowed: the library reads each block before it writes it.
    gcry_error_t e = decrypt_ ? gcry_cipher_decrypt(h_.get(), out, n, in, n)
                              : gcry_cipher_encrypt(h_.get(), out, n, in, n);
    if (e) return gcryError("cipher update", e);
    return {};
  }

  Handle h_;
  bool decrypt_;
  uint64_t remaining_;
};

}  // namespace

void init() { setUp(); }

StreamResult stream(Algo a, std::span<const uint8_t> key, std::span<const uint8_t> iv, bool encrypt,
                    uint64_t limit) {
  setUp();
  const AlgoParams& s = params[static_cast<size_t>(a)];
  gcry_cipher_hd_t raw = nullptr;
  if (gcry_error_t e = gcry_cipher_open(&raw, s.algo, s.mode, 0)) {
    return {nullptr, gcryError("cipher open", e)};
  }
  Handle h(raw);
  // RC4 cycles its key over a schedule of 256 bytes, and libgcrypt refuses keys under 5 bytes:
  // a short key goes in repeated to the full 256, which keys RC4 exactly as the short key does.
  std::array<uint8_t, 256> cycled;
  if (a == Algo::rc4 && key.size() < 5) {
    for (size_t i = 0; i < cycled.size(); ++i) cycled[i] = key[i % key.size()];
    key = cycled;
  }
  if (a == Algo::descfb) {  // weak DES keys run as any other, as in OpenSSL
    gcry_cipher_ctl(h.get(), GCRYCTL_SET_ALLOW_WEAK_KEY, nullptr, 1);
  }
  gcry_error_t e = gcry_cipher_setkey(h.get(), key.data(), key.size());
  if (e && !(a == Algo::descfb && gcry_err_code(e) == GPG_ERR_WEAK_KEY)) {
    return {nullptr, gcryError("cipher key", e)};
  }
  if (s.mode == GCRY_CIPHER_MODE_CTR) {
    e = gcry_cipher_setctr(h.get(), iv.data(), iv.size());
  } else if (!iv.empty()) {
    e = gcry_cipher_setiv(h.get(), iv.data(), iv.size());
  }
  if (e) return {nullptr, gcryError("cipher IV", e)};
  // Only CFB tells the directions apart; every other mode is the same both ways.
  const bool decrypt = s.mode == GCRY_CIPHER_MODE_CFB && !encrypt;
  return {std::make_unique<GcryStream>(std::move(h), decrypt, limit), {}};
}

std::array<uint8_t, 16> md5(std::span<const uint8_t> d) {
  setUp();
  std::array<uint8_t, 16> out{};
  gcry_md_hash_buffer(GCRY_MD_MD5, out.data(), d.data(), d.size());
  return out;
}

}  // namespace murkwire::primitives::gcrypt

// The primitives on OpenSSL (EVP, with the default and legacy providers in a library context of
// our own, every algorithm fetched once) and libsodium (Salsa20), the build's default backend.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "murkwire/encrypt/cfb.hpp"
#include "murkwire/encrypt/primitives.hpp"

namespace murkwire::primitives {

namespace {

struct Fetch {
  const char* name;
  const char* ecb;  // the same block cipher in ECB, which CFB deciphering runs on; null if none
  bool legacy;      // lives in the legacy provider
};

constexpr std::array<Fetch, static_cast<size_t>(Algo::count)> fetches{{
    {"AES-128-CFB", "AES-128-ECB", false},
    {"AES-192-CFB", "AES-192-ECB", false},
    {"AES-256-CFB", "AES-256-ECB", false},
    {"AES-128-CTR", nullptr, false},
    {"AES-192-CTR", nullptr, false},
    {"AES-256-CTR", nullptr, false},
    {"DES-CFB", "DES-ECB", true},
    {"BF-CFB", "BF-ECB", true},
    {"CAST5-CFB", "CAST5-ECB", true},
    {"RC4", nullptr, true},
    {"ChaCha20", nullptr, false},
    {nullptr, nullptr, false},  // Salsa20: libsodium
}};

// What went wrong in the last OpenSSL call that failed: "what: " and the oldest entry of
// OpenSSL's error queue as text ("unknown error" when the queue is empty). Clears the queue.
std::string openSSLError(const char* what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// Everything fetched, held for the whole process: streams of connections that are still open
// while the process exits keep pointing into it, so it is deliberately never freed.
struct Library {
  OSSL_LIB_CTX* ctx = nullptr;
  std::string legacyError;  // why the legacy provider is missing, if it is
  std::array<EVP_CIPHER*, static_cast<size_t>(Algo::count)> ciphers{};
  std::array<EVP_CIPHER*, static_cast<size_t>(Algo::count)> ecbs{};
  EVP_MD* md5 = nullptr;

  Library() {
    if (sodium_init() < 0) std::abort();  // libsodium cannot work at all without it
    ctx = OSSL_LIB_CTX_new();
    if (ctx == nullptr || OSSL_PROVIDER_load(ctx, "default") == nullptr) std::abort();
    if (OSSL_PROVIDER_load(ctx, "legacy") == nullptr) {
      legacyError = openSSLError("OpenSSL legacy provider not available");
    }
    for (size_t i = 0; i < fetches.size(); ++i) {
      if (fetches[i].name == nullptr || (fetches[i].legacy && !legacyError.empty())) continue;
      ciphers[i] = EVP_CIPHER_fetch(ctx, fetches[i].name, nullptr);
      if (fetches[i].ecb != nullptr) ecbs[i] = EVP_CIPHER_fetch(ctx, fetches[i].ecb, nullptr);
    }
    md5 = EVP_MD_fetch(ctx, "MD5", nullptr);
    if (md5 == nullptr) std::abort();  // in the default provider, which did load
    ERR_clear_error();
  }
};

const Library& library() {
  static const Library* lib = new Library();
  return *lib;
}

using StreamResult = Result<std::unique_ptr<Stream>>;

StreamResult fail(std::string msg) { return {nullptr, Error(std::move(msg))}; }

// Why the cipher (or its ECB form) of a is missing.
std::string unavailable(Algo a, const char* name) {
  const Fetch& f = fetches[static_cast<size_t>(a)];
  if (f.legacy && !library().legacyError.empty()) return library().legacyError;
  return std::string("OpenSSL cipher ") + name + " not available";
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;  // one pointer, no deleter beside it

// A context of cipher keyed with key (of any length the cipher takes) and iv (null for none).
Result<CtxPtr> newContext(const EVP_CIPHER* cipher, std::span<const uint8_t> key, const uint8_t* iv,
                          bool enc) {
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher, nullptr, nullptr, enc, nullptr) != 1) {
    return {std::move(ctx), Error(openSSLError("cipher init"))};
  }
  if (static_cast<size_t>(EVP_CIPHER_CTX_get_key_length(ctx.get())) != key.size() &&
      EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size())) != 1) {
    return {std::move(ctx), Error(openSSLError("cipher key length"))};
  }
  if (EVP_CipherInit_ex2(ctx.get(), nullptr, key.data(), iv, enc, nullptr) != 1) {
    return {std::move(ctx), Error(openSSLError("cipher init"))};
  }
  return {std::move(ctx), {}};
}

// One OpenSSL cipher context, which keeps the keystream position (CFB register, CTR counter,
// RC4 state, ChaCha20 block) between calls, partial blocks included.
class EvpStream final : public Stream {
 public:
  EvpStream(CtxPtr ctx, uint64_t limit) : ctx_(std::move(ctx)), remaining_(limit) {}

 private:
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

  CtxPtr ctx_;
  uint64_t remaining_;
};

// CFB deciphering on the block cipher's ECB context: OpenSSL's own CFB deciphering encrypts one
// block after the other, its ECB many blocks side by side.
class EvpCfbDecipher final : public BulkCfbDecipher {
 public:
  EvpCfbDecipher(CtxPtr ecb, size_t blockSize, std::span<const uint8_t> iv)
      : BulkCfbDecipher(blockSize, iv), ecb_(std::move(ecb)) {}

 private:
  Error encryptBlocks(uint8_t* out, const uint8_t* in, size_t blocks) override {
    // At most chunkBytes at a time, far below what an int counts.
    int outl = 0;
    if (EVP_EncryptUpdate(ecb_.get(), out, &outl, in, static_cast<int>(blocks * blockSize())) !=
        1) {
      return Error(openSSLError("cipher update"));
    }
    return {};
  }

  CtxPtr ecb_;
};

// salsaStreamCipher: the Salsa20/20 keystream consumed continuously across calls. Whole groups
// of 8 blocks go from src to dst through libsodium's call that starts at a given block. The
// rest of a call is XORed from one group of keystream made ahead into ks_, whose unused bytes
// the next call takes first. Groups of 8 keep every block on libsodium's widest vector path,
// which works on 8 blocks at once: block by block it is several times slower, and a relay-sized
// call would meet a few such blocks each time.
class salsaStreamCipher final : public Stream {
 public:
  salsaStreamCipher(std::span<const uint8_t> key, std::span<const uint8_t> iv, uint64_t limit)
      : remaining_(limit) {
    std::memcpy(nonce_.data(), iv.data(), nonce_.size());
    std::memcpy(key_.data(), key.data(), key_.size());
  }

 private:
  static constexpr size_t blockSize = 64;
  static constexpr size_t groupSize = 8 * blockSize;

  Error xorKeyStream(uint8_t* dst, const uint8_t* src, size_t n) override {
    if (n > remaining_) return errKeystreamExhausted;
    remaining_ -= n;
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
  uint64_t remaining_;
  uint64_t counter_ = 0;  // bytes processed so far
  uint64_t ksEnd_ = 0;    // ks_ holds the keystream bytes [ksEnd_ - groupSize, ksEnd_)
  std::array<uint8_t, groupSize> ks_;
};

bool isCfb(Algo a) {
  return a == Algo::aes128cfb || a == Algo::aes192cfb || a == Algo::aes256cfb ||
         a == Algo::descfb || a == Algo::bfcfb || a == Algo::cast5cfb;
}

}  // namespace

void init() { library(); }

const char* backendName() { return "openssl"; }

StreamResult libraryStream(Algo a, std::span<const uint8_t> key, std::span<const uint8_t> iv,
                           bool encrypt, uint64_t limit) {
  if (a == Algo::salsa20) return {std::make_unique<salsaStreamCipher>(key, iv, limit), {}};
  const size_t i = static_cast<size_t>(a);
  if (isCfb(a) && !encrypt) {
    const EVP_CIPHER* ecb = library().ecbs[i];
    if (ecb == nullptr) return fail(unavailable(a, fetches[i].ecb));
    auto [ctx, err] = newContext(ecb, key, nullptr, true);
    if (err) return {nullptr, err};
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    return {std::make_unique<EvpCfbDecipher>(std::move(ctx), iv.size(), iv), {}};
  }
  const EVP_CIPHER* cipher = library().ciphers[i];
  if (cipher == nullptr) return fail(unavailable(a, fetches[i].name));
  // CFB deciphering went above; everything else runs as encryption, the same both ways.
  auto [ctx, err] = newContext(cipher, key, iv.empty() ? nullptr : iv.data(), true);
  if (err) return {nullptr, err};
  return {std::make_unique<EvpStream>(std::move(ctx), limit), {}};
}

std::array<uint8_t, 16> md5(std::span<const uint8_t> d) {
  std::array<uint8_t, 16> out{};
  unsigned int len = 0;
  // MD5 cannot fail on memory it is handed; the digest was fetched at start.
  EVP_Digest(d.data(), d.size(), out.data(), &len, library().md5, nullptr);
  return out;
}

void wipe(std::span<uint8_t> b) { OPENSSL_cleanse(b.data(), b.size()); }

}  // namespace murkwire::primitives

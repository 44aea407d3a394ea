// The block-cipher and RC4 streams against OpenSSL's own EVP calls as an independent oracle:
// CFB deciphering at every split of interest, random pieces in place and apart, keys at limits.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <random>

#include "murkwire/encrypt/stream.hpp"
#include "unit/cipher_test_util.hpp"

namespace murkwire {
namespace {

using namespace testutil;

struct Algo {
  const char* name;  // our method
  const char* evp;   // OpenSSL's cipher
  StreamCtor ctor;
  size_t keyLen, ivLen;
};

const Algo cfbAlgos[] = {
    {"aes-128-cfb", "AES-128-CFB", newAESCFBStream, 16, 16},
    {"aes-192-cfb", "AES-192-CFB", newAESCFBStream, 24, 16},
    {"aes-256-cfb", "AES-256-CFB", newAESCFBStream, 32, 16},
    {"des-cfb", "DES-CFB", newDESStream, 8, 8},
    {"bf-cfb", "BF-CFB", newBlowFishStream, 16, 8},
    {"cast5-cfb", "CAST5-CFB", newCast5Stream, 16, 8},
};

// OpenSSL's default and legacy providers in a library context of the oracle's own, kept for the
// whole process.
OSSL_LIB_CTX* oracleLibrary() {
  static OSSL_LIB_CTX* lib = [] {
    OSSL_LIB_CTX* l = OSSL_LIB_CTX_new();
    if (l == nullptr || OSSL_PROVIDER_load(l, "default") == nullptr ||
        OSSL_PROVIDER_load(l, "legacy") == nullptr) {
      throw std::runtime_error("OpenSSL providers");
    }
    return l;
  }();
  return lib;
}

// The whole of in through OpenSSL in one call.
Bytes oracle(const char* evp, std::span<const uint8_t> key, std::span<const uint8_t> iv,
             DecOrEnc doe, std::span<const uint8_t> in) {
  EVP_CIPHER* c = EVP_CIPHER_fetch(oracleLibrary(), evp, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const int enc = doe == Encrypt ? 1 : 0;
  Bytes out(in.size());
  int outl = 0;
  bool ok = c && ctx && EVP_CipherInit_ex2(ctx, c, nullptr, nullptr, enc, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())) == 1 &&
            EVP_CipherInit_ex2(ctx, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc,
                               nullptr) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &outl, in.data(), static_cast<int>(in.size())) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(c);
  if (!ok) throw std::runtime_error(std::string("OpenSSL oracle failed for ") + evp);
  return out;
}

// src through s in pieces of the given sizes (repeated to the end), each in place in a copy or
// into a separate buffer as inPlace says.
Bytes inPieces(Stream& s, const Bytes& src, const std::vector<size_t>& sizes, bool inPlace) {
  Bytes out = inPlace ? src : Bytes(src.size(), 0xEE);
  for (size_t at = 0, i = 0; at < src.size(); ++i) {
    size_t n = std::min(sizes[i % sizes.size()], src.size() - at);
    std::span<const uint8_t> from =
        inPlace ? std::span<const uint8_t>(out.data() + at, n) : std::span(src).subspan(at, n);
    Error e = s.XORKeyStream({out.data() + at, n}, from);
    if (e) throw std::runtime_error(e.message());
    at += n;
  }
  return out;
}

// Pieces that cut blocks of 8 and 16 bytes at every kind of place, reach past the 4 KiB the
// deciphering does at once, or hold the exact block run of a relay's buffer.
TEST(StreamOracle, CFBDecipheringAtEverySplit) {
  const std::vector<std::vector<size_t>> splits = {
      {1},           {7},       {8},        {15, 1}, {16},       {17},       {3, 5, 8},
      {0, 9, 0, 23}, {4108},    {4096},     {4095},  {4097},     {4104},     {4080, 32},
      {4095, 1, 2},  {8191, 3}, {12289, 7}, {65536}, {20000, 1}, {5, 65531},
  };
  const Bytes ciphertext = pattern(70000, 41);
  for (const Algo& a : cfbAlgos) {
    Bytes key = pattern(a.keyLen, 3), iv = pattern(a.ivLen, 200);
    Bytes want = oracle(a.evp, key, iv, Decrypt, ciphertext);
    for (const auto& sizes : splits) {
      for (bool inPlace : {false, true}) {
        SCOPED_TRACE(std::string(a.name) + " first piece " + std::to_string(sizes[0]) +
                     (inPlace ? " in place" : " apart"));
        auto s = make(a.ctor, key, iv, Decrypt);
        ASSERT_EQ(inPieces(*s, ciphertext, sizes, inPlace), want);
      }
    }
  }
}

// Random piece sizes, in place or apart at random, both directions, for every block-cipher
// method and RC4; each run is reproducible from its seed.
TEST(StreamOracle, RandomPiecesInPlaceAndApart) {
  struct Case {
    Algo algo;
    DecOrEnc doe;
  };
  std::vector<Case> cases;
  for (const Algo& a : cfbAlgos) {
    cases.push_back({a, Decrypt});
    cases.push_back({a, Encrypt});
  }
  cases.push_back({{"aes-128-ctr", "AES-128-CTR", newAESCTRStream, 16, 16}, Encrypt});
  cases.push_back({{"aes-256-ctr", "AES-256-CTR", newAESCTRStream, 32, 16}, Encrypt});
  for (const Case& c : cases) {
    for (uint32_t seed = 1; seed <= 12; ++seed) {
      SCOPED_TRACE(std::string(c.algo.name) + (c.doe == Encrypt ? " encrypt" : " decrypt") +
                   " seed " + std::to_string(seed));
      std::mt19937 rng(seed);
      Bytes key(c.algo.keyLen), iv(c.algo.ivLen),
          src(std::uniform_int_distribution<size_t>(0, 40000)(rng));
      for (auto* b : {&key, &iv, &src}) {
        for (auto& x : *b) x = static_cast<uint8_t>(rng());
      }
      Bytes want = oracle(c.algo.evp, key, iv, c.doe, src);
      auto s = make(c.algo.ctor, key, iv, c.doe);
      Bytes got(src.size());
      std::uniform_int_distribution<size_t> size(0, 9000);
      for (size_t at = 0; at < src.size();) {
        size_t n = std::min(rng() % 4 == 0 ? size(rng) % 40 : size(rng), src.size() - at);
        bool inPlace = rng() % 2 == 0;
        if (inPlace) std::copy(src.begin() + at, src.begin() + at + n, got.begin() + at);
        std::span<const uint8_t> from =
            inPlace ? std::span<const uint8_t>(got.data() + at, n) : std::span(src).subspan(at, n);
        ASSERT_FALSE(s->XORKeyStream({got.data() + at, n}, from));
        at += n;
      }
      ASSERT_EQ(got, want);
    }
  }
}

// The key sizes and values each library treats on its own terms: weak DES keys, Blowfish keys
// from 1 to 56 bytes, RC4 keys from 1 to 256 bytes.
TEST(StreamOracle, KeysAtTheLimitsOfEachCipher) {
  struct {
    const char* what;
    const char* evp;
    StreamCtor ctor;  // null: plain RC4
    Bytes key;
    size_t ivLen;
  } cases[] = {
      {"des weak key", "DES-CFB", newDESStream, hex("0101010101010101"), 8},
      {"des semi-weak key", "DES-CFB", newDESStream, hex("01fe01fe01fe01fe"), 8},
      {"bf 1-byte key", "BF-CFB", newBlowFishStream, pattern(1, 9), 8},
      {"bf 5-byte key", "BF-CFB", newBlowFishStream, pattern(5, 9), 8},
      {"bf 56-byte key", "BF-CFB", newBlowFishStream, pattern(56, 9), 8},
      {"rc4 1-byte key", "RC4", nullptr, pattern(1, 9), 0},
      {"rc4 4-byte key", "RC4", nullptr, pattern(4, 9), 0},
      {"rc4 5-byte key", "RC4", nullptr, pattern(5, 9), 0},
      {"rc4 256-byte key", "RC4", nullptr, pattern(256, 9), 0},
  };
  const Bytes src = pattern(5000, 77);
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes iv = pattern(c.ivLen, 1);
    for (DecOrEnc doe : {Encrypt, Decrypt}) {
      std::unique_ptr<Stream> s;
      if (c.ctor != nullptr) {
        s = make(c.ctor, c.key, iv, doe);
      } else {
        auto made = newRC4Stream(c.key);
        ASSERT_FALSE(made.err) << made.err.message();
        s = std::move(made.value);
      }
      EXPECT_EQ(inPieces(*s, src, {333}, false), oracle(c.evp, c.key, iv, doe, src));
    }
  }
}

}  // namespace
}  // namespace murkwire

// The stream constructions: published known-answer vectors for every primitive as the streams
// use it, split invariance for all methods, CFB direction, CTR wrap, Salsa20 across blocks, the
// rule on destination regions, and the end of the "chacha20-ietf" block counter.
#include "murkwire/encrypt/stream.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <openssl/evp.h>
#include <sodium.h>
#endif

#include <algorithm>

#include "murkwire/encrypt/cipher.hpp"
#include "murkwire/tunnel/leakybuf.hpp"
#include "unit/cipher_test_util.hpp"

namespace murkwire {
namespace {

using namespace testutil;

// ---------------------------------------------------------------- known answers

struct Kat {
  const char* source;
  StreamCtor ctor;
  DecOrEnc doe;
  const char* key;
  const char* iv;
  const char* in;
  const char* out;
};

// NIST SP 800-38A, "Recommendation for Block Cipher Modes of Operation", Appendix F.
const char* const sp80038aPlain =
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";
const char* const aes128 = "2b7e151628aed2a6abf7158809cf4f3c";
const char* const aes192 = "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b";
const char* const aes256 = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const char* const cfbIv = "000102030405060708090a0b0c0d0e0f";
const char* const ctrIv = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
const char* const cfb128 =
    "3b3fd92eb72dad20333449f8e83cfb4a c8a64537a0b3a93fcde3cdad9f1ce58b"
    "26751f67a3cbb140b1808cf187a4f4df c04b05357c5d1c0eeac4c66f9ff7f2e6";
const char* const cfb192 =
    "cdc80d6fddf18cab34c25909c99a4174 67ce7f7f81173621961a2b70171d3d7a"
    "2e1e8a1dd59b88b1c8e60fed1efac4c9 c05f9f9ca9834fa042ae8fba584b09ff";
const char* const cfb256 =
    "dc7e84bfda79164b7ecd8486985d3860 39ffed143b28b1c832113c6331e5407b"
    "df10132415e54b92a13ed0a8267ae2f9 75a385741ab9cef82031623d55b1e471";
const char* const ctr128 =
    "874d6191b620e3261bef6864990db6ce 9806f66b7970fdff8617187bb9fffdff"
    "5ae4df3edbd5d35e5b4f09020db03eab 1e031dda2fbe03d1792170a0f3009cee";
const char* const ctr192 =
    "1abc932417521ca24f2b0459fe7e6e0b 090339ec0aa6faefd5ccc2c6f4ce8e94"
    "1e36b26bd1ebc670d1bd1d665620abf7 4f78a7f6d29809585a97daec58c6b050";
const char* const ctr256 =
    "601ec313775789a5b7a7f504bbf3d228 f443e3ca4d62b59aca84e990cacaf5c5"
    "2b0930daa23de94ce87017ba2d84988d dfc9c58db67aada613c2dd08457941a6";

// RFC 8439, "ChaCha20 and Poly1305 for IETF Protocols", Appendix A.1 (block function, counter
// 0). With nonce and counter words zero the 8-byte and 12-byte layouts are the same state.
const char* const chachaTv1 =
    "76b8e0ada0f13d90405d6ae55386bd28 bdd219b8a08ded1aa836efcc8b770dc7"
    "da41597c5157488d7724e03fb8d84a37 6a43b8f41518a11cc387b669b2ee6586";
const char* const chachaTv5 =
    "c2c64d378cd536374ae204b9ef933fcd 1a8b2288b3dfa49672ab765b54ee27c7"
    "8a970e0e955c14f3a88e741b97c286f7 5f8fc299e8148362fa198a39531bed6d";
const char* const zero64 =
    "00000000000000000000000000000000 00000000000000000000000000000000"
    "00000000000000000000000000000000 00000000000000000000000000000000";
const char* const zeroKey = "0000000000000000000000000000000000000000000000000000000000000000";

const Kat kats[] = {
    {"SP 800-38A F.3.13 CFB128-AES128.Encrypt", newAESCFBStream, Encrypt, aes128, cfbIv,
     sp80038aPlain, cfb128},
    {"SP 800-38A F.3.14 CFB128-AES128.Decrypt", newAESCFBStream, Decrypt, aes128, cfbIv, cfb128,
     sp80038aPlain},
    {"SP 800-38A F.3.15 CFB128-AES192.Encrypt", newAESCFBStream, Encrypt, aes192, cfbIv,
     sp80038aPlain, cfb192},
    {"SP 800-38A F.3.16 CFB128-AES192.Decrypt", newAESCFBStream, Decrypt, aes192, cfbIv, cfb192,
     sp80038aPlain},
    {"SP 800-38A F.3.17 CFB128-AES256.Encrypt", newAESCFBStream, Encrypt, aes256, cfbIv,
     sp80038aPlain, cfb256},
    {"SP 800-38A F.3.18 CFB128-AES256.Decrypt", newAESCFBStream, Decrypt, aes256, cfbIv, cfb256,
     sp80038aPlain},
    {"SP 800-38A F.5.1 CTR-AES128.Encrypt", newAESCTRStream, Encrypt, aes128, ctrIv, sp80038aPlain,
     ctr128},
    {"SP 800-38A F.5.2 CTR-AES128.Decrypt", newAESCTRStream, Decrypt, aes128, ctrIv, ctr128,
     sp80038aPlain},
    {"SP 800-38A F.5.3 CTR-AES192.Encrypt", newAESCTRStream, Encrypt, aes192, ctrIv, sp80038aPlain,
     ctr192},
    {"SP 800-38A F.5.5 CTR-AES256.Encrypt", newAESCTRStream, Encrypt, aes256, ctrIv, sp80038aPlain,
     ctr256},
    {"RFC 8439 A.1 test vector #1, 8-byte nonce", newChaCha20Stream, Encrypt, zeroKey,
     "0000000000000000", zero64, chachaTv1},
    {"RFC 8439 A.1 test vector #1, 12-byte nonce", newChaCha20IETFStream, Encrypt, zeroKey,
     "000000000000000000000000", zero64, chachaTv1},
    // Nonce 00..02: word 15 is 0x02000000 in both layouts, the other nonce words zero.
    {"RFC 8439 A.1 test vector #5, 8-byte nonce", newChaCha20Stream, Encrypt, zeroKey,
     "0000000000000002", zero64, chachaTv5},
    {"RFC 8439 A.1 test vector #5, 12-byte nonce", newChaCha20IETFStream, Encrypt, zeroKey,
     "000000000000000000000002", zero64, chachaTv5},
    // eSTREAM Salsa20 submission (D. J. Bernstein), verified test vectors, 256-bit key,
    // Set 1 vector #0, stream[0..63].
    {"eSTREAM Salsa20/20 256-bit Set 1 vector #0", newSalsa20Stream, Encrypt,
     "8000000000000000000000000000000000000000000000000000000000000000", "0000000000000000", zero64,
     "e3be8fdd8beca2e3ea8ef9475b29a6e7 003951e1097a5c38d23b7a5fad9f6844"
     "b22c97559e2723c7cbbd3fe4fc8d9a07 44652a83e72a9c461876af4d7ef1a117"},
    // FIPS 81, "DES Modes of Operation", Appendix D, Table D3 (64-bit CFB mode).
    {"FIPS 81 Table D3 CFB-64 encrypt", newDESStream, Encrypt, "0123456789abcdef",
     "1234567890abcdef", "4e6f77206973207468652074696d6520666f7220616c6c20",
     "f3096249c7f46e51a69e839b1a92f78403467133898ea622"},
    {"FIPS 81 Table D3 CFB-64 decrypt", newDESStream, Decrypt, "0123456789abcdef",
     "1234567890abcdef", "f3096249c7f46e51a69e839b1a92f78403467133898ea622",
     "4e6f77206973207468652074696d6520666f7220616c6c20"},
    // The same with every parity bit flipped: DES ignores them, so the key is accepted as is.
    {"FIPS 81 Table D3, key with even parity", newDESStream, Encrypt, "0022446688aaccee",
     "1234567890abcdef", "4e6f77206973207468652074696d6520666f7220616c6c20",
     "f3096249c7f46e51a69e839b1a92f78403467133898ea622"},
    // Eric Young's Blowfish test data, published with B. Schneier's Blowfish description:
    // "chaining mode test data", cfb64.
    {"Blowfish test data, cfb64", newBlowFishStream, Encrypt, "0123456789abcdeff0e1d2c3b4a59687",
     "fedcba9876543210", "37363534333231204e6f77206973207468652074696d6520666f722000",
     "e73214a2822139caf26ecf6d2eb9e76e3da3de04d1517200519d57a6c3"},
};

TEST(StreamKnownAnswers, PublishedVectors) {
  for (const Kat& k : kats) {
    SCOPED_TRACE(k.source);
    Bytes key = hex(k.key), iv = hex(k.iv), in = hex(k.in);
    auto s = make(k.ctor, key, iv, k.doe);
    EXPECT_EQ(run(*s, in), hex(k.out));
  }
}

// Single-block vectors for the 64-bit block ciphers, run through their CFB streams: with the
// plaintext block as IV and zero input, the first output block is E(plaintext).
struct BlockKat {
  const char* source;
  StreamCtor ctor;
  const char* key;
  const char* plain;
  const char* cipher;
};

const BlockKat blockKats[] = {
    {"RFC 2144 B.1 CAST-128, 128-bit key", newCast5Stream, "0123456712345678234567893456789a",
     "0123456789abcdef", "238b4fe5847e44b2"},
    {"DES worked example (key 133457799BBCDFF1)", newDESStream, "133457799bbcdff1",
     "0123456789abcdef", "85e813540f0ab405"},
    {"Blowfish test data, ecb, zero key", newBlowFishStream, "0000000000000000", "0000000000000000",
     "4ef997456198dd78"},
    {"Blowfish test data, ecb, all-ones key", newBlowFishStream, "ffffffffffffffff",
     "ffffffffffffffff", "51866fd5b85ecb8a"},
    {"Blowfish test data, set_key, 16-byte key", newBlowFishStream,
     "f0e1d2c3b4a5968778695a4b3c2d1e0f", "fedcba9876543210", "93142887ee3be15c"},
};

TEST(StreamKnownAnswers, BlockCiphersThroughCFB) {
  for (const BlockKat& k : blockKats) {
    SCOPED_TRACE(k.source);
    Bytes key = hex(k.key), iv = hex(k.plain);
    for (DecOrEnc doe : {Encrypt, Decrypt}) {
      auto s = make(k.ctor, key, iv, doe);
      EXPECT_EQ(run(*s, Bytes(8)), hex(k.cipher));
    }
  }
}

// RFC 6229, "Test Vectors for the Stream Cipher RC4", section 2: keystream from offset 0.
TEST(StreamKnownAnswers, RC4) {
  struct {
    const char* key;
    const char* first32;
  } cases[] = {
      {"0102030405", "b2396305f03dc027ccc3524a0a1118a8 6982944f18fc82d589c403a47a0d0919"},
      {"0102030405060708090a0b0c0d0e0f10",
       "9ac7cc9a609d1ef7b2932899cde41b97 5248c4959014126a6e8a84f11d1a9e1c"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto [s, err] = newRC4Stream(hex(c.key));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(run(*s, Bytes(32)), hex(c.first32));
  }
}

// "rc4-md5" is plain RC4 under MD5(key, then IV), from the very first keystream byte.
TEST(StreamKnownAnswers, RC4MD5KeysRC4WithTheDigestOfKeyAndIv) {
  Bytes key = pattern(16, 3), iv = pattern(16, 90);
  Bytes material = key;
  material.insert(material.end(), iv.begin(), iv.end());
  auto rc4key = md5sum(material);
  auto [plain, err] = newRC4Stream(rc4key);
  ASSERT_FALSE(err);
  auto s = make(newRC4MD5Stream, key, iv, Encrypt);
  EXPECT_EQ(run(*s, Bytes(300)), run(*plain, Bytes(300)));

  // The 6-byte IV of "rc4-md5-6" gives another RC4 key for the same derived key.
  auto s6 = make(newRC4MD5Stream, key, std::span(iv).first(6), Encrypt);
  auto s16 = make(newRC4MD5Stream, key, iv, Encrypt);
  EXPECT_NE(run(*s6, Bytes(16)), run(*s16, Bytes(16)));
}

// RFC 8439 section 2.3.2: the block function at counter 1, through the block-offset seam.
TEST(StreamKnownAnswers, ChaCha20BlockAtCounterOne) {
  Bytes key = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  auto [s, err] = newChaCha20StreamAt(key, hex("000000090000004a00000000"), 1);
  ASSERT_FALSE(err);
  EXPECT_EQ(run(*s, Bytes(64)),
            hex("10f1e7e4d13b5915500fdd1fa32071c4 c7d1f4c733c068030422aa9ac3d46c4e"
                "d2826446079faa0914c2d705d98b02a2 b5129cd1de164eb9cbd083e8a2503c4e"));
}

#ifndef _WIN32  // libsodium's own layout, checked where it is built
// D. J. Bernstein's paper defining Salsa20 (2005), section 9 (the expansion function): the core as
// the Salsa20 stream drives it, nonce in input bytes 0 to 7 and block counter in bytes 8 to 15.
TEST(StreamKnownAnswers, Salsa20CoreInputLayout) {
  Bytes key(32), n(16);
  for (int i = 0; i < 16; ++i) {
    key[i] = static_cast<uint8_t>(1 + i);
    key[16 + i] = static_cast<uint8_t>(201 + i);
    n[i] = static_cast<uint8_t>(101 + i);
  }
  uint64_t ic = 0;
  for (int i = 0; i < 8; ++i) ic |= uint64_t{n[8 + i]} << (8 * i);
  Bytes out(64);
  crypto_stream_salsa20_xor_ic(out.data(), Bytes(64).data(), 64, n.data(), ic, key.data());
  const int expect[64] = {69,  37,  68,  39,  41,  15,  107, 193, 255, 139, 122, 6,   170,
                          233, 217, 98,  89,  144, 182, 106, 21,  51,  200, 65,  239, 49,
                          222, 34,  215, 114, 40,  126, 104, 197, 7,   225, 197, 153, 31,
                          2,   102, 78,  76,  176, 84,  245, 246, 184, 177, 160, 133, 130,
                          6,   72,  149, 119, 192, 195, 132, 236, 234, 103, 246, 74};
  EXPECT_EQ(out, Bytes(std::begin(expect), std::end(expect)));
}
#endif

// ---------------------------------------------------------------- every method

struct Method {
  std::string name;
  cipherInfo info;
  Bytes key, iv;
};

std::vector<Method> allMethods() {
  std::vector<Method> ms;
  for (const auto& [name, info] : cipherMethod()) {
    ms.push_back({name, info, evpBytesToKey("a password", info.keyLen),
                  pattern(static_cast<size_t>(info.ivLen), 0x5c)});
  }
  return ms;
}

bool isCFB(const std::string& name) { return name.ends_with("-cfb"); }

// Feeds src to a new stream in pieces of the given sizes, repeating the sizes to the end.
Bytes inPieces(const Method& m, DecOrEnc doe, const Bytes& src, std::vector<size_t> sizes) {
  auto s = make(m.info.newStream, m.key, m.iv, doe);
  Bytes out(src.size());
  size_t at = 0;
  for (size_t i = 0; at < src.size(); ++i) {
    size_t n = std::min(sizes[i % sizes.size()], src.size() - at);
    Error e = s->XORKeyStream({out.data() + at, n}, std::span(src).subspan(at, n));
    EXPECT_FALSE(e) << e.message();
    at += n;
  }
  return out;
}

TEST(StreamAllMethods, OutputIgnoresHowCallsSplitTheInput) {
  auto ms = allMethods();
  ASSERT_EQ(ms.size(), 14u);
  Bytes src = pattern(300);
  Bytes src111 = pattern(111);
  for (const Method& m : ms) {
    for (DecOrEnc doe : {Encrypt, Decrypt}) {
      SCOPED_TRACE(m.name + (doe == Encrypt ? " encrypt" : " decrypt"));
      EXPECT_EQ(inPieces(m, doe, src, {1}), inPieces(m, doe, src, {300}));
      EXPECT_EQ(inPieces(m, doe, src, {7, 64, 0, 33, 200}), inPieces(m, doe, src, {300}));
      EXPECT_EQ(inPieces(m, doe, src111, {10, 100, 1}), inPieces(m, doe, src111, {111}));
    }
  }
}

TEST(StreamAllMethods, DirectionOnlyMattersForCFB) {
  for (const Method& m : allMethods()) {
    SCOPED_TRACE(m.name);
    Bytes plain = pattern(200, 9);
    auto enc = make(m.info.newStream, m.key, m.iv, Encrypt);
    auto dec = make(m.info.newStream, m.key, m.iv, Decrypt);
    Bytes viaEnc = run(*enc, plain);
    Bytes viaDec = run(*dec, plain);
    if (isCFB(m.name)) {
      // Same first block; afterwards one feeds back its output, the other its input.
      size_t b = m.info.ivLen;
      EXPECT_TRUE(std::equal(viaEnc.begin(), viaEnc.begin() + b, viaDec.begin()));
      EXPECT_FALSE(std::equal(viaEnc.begin() + b, viaEnc.begin() + 2 * b, viaDec.begin() + b));
    } else {
      EXPECT_EQ(viaEnc, viaDec);
    }
    auto undo = make(m.info.newStream, m.key, m.iv, Decrypt);
    EXPECT_EQ(run(*undo, viaEnc), plain);
  }
}

// In place (dst is src) gives the same bytes as into a separate destination.
TEST(StreamAllMethods, InPlace) {
  for (const Method& m : allMethods()) {
    SCOPED_TRACE(m.name);
    Bytes src = pattern(1000, 4);
    auto a = make(m.info.newStream, m.key, m.iv, Encrypt);
    auto b = make(m.info.newStream, m.key, m.iv, Encrypt);
    Bytes apart = run(*a, src);
    Bytes inplace = src;
    for (size_t at = 0; at < inplace.size(); at += 99) {
      size_t n = std::min<size_t>(99, inplace.size() - at);
      ASSERT_FALSE(b->XORKeyStream({inplace.data() + at, n}, {inplace.data() + at, n}));
    }
    EXPECT_EQ(inplace, apart);
  }
}

// ---------------------------------------------------------------- CTR counter wrap

#ifndef _WIN32  // OpenSSL and libsodium, the oracles, are not built for Windows
TEST(StreamCTR, CounterWrapsFromAllOnesToZero) {
  Bytes key = hex(aes128);
  Bytes iv(16, 0xFF);
  auto s = make(newAESCTRStream, key, iv, Encrypt);
  Bytes ks = run(*s, Bytes(32));

  // The expected blocks, E(all ones) then E(all zeros), from OpenSSL's AES-ECB directly.
  Bytes blocks(32, 0xFF), expect(32);
  std::fill(blocks.begin() + 16, blocks.end(), 0);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  ASSERT_EQ(EVP_EncryptUpdate(ctx, expect.data(), &len, blocks.data(), 32), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(ks, expect);
}

// ---------------------------------------------------------------- Salsa20 blocks

class Salsa20Stream : public ::testing::Test {
 protected:
  void SetUp() override {
    // Empty the process pool, so that a call borrowing a buffer would show in idle().
    while (leakyBuf.idle() > 0) drained_.push_back(leakyBuf.Get());
    key_ = pattern(32, 11);
    nonce_ = pattern(8, 200);
    reference_ = Bytes(32768);
    crypto_stream_salsa20(reference_.data(), reference_.size(), nonce_.data(), key_.data());
    stream_ = make(newSalsa20Stream, key_, nonce_, Encrypt);
  }
  void TearDown() override {
    for (auto& b : drained_) leakyBuf.Put(std::move(b));
  }

  // XORs n plaintext bytes (value-of-offset pattern) through the stream into the first n bytes
  // of a buffer with room bytes past them, checks them against the continuous keystream, and
  // checks that the room is untouched and that no pool buffer was borrowed.
  void step(size_t n, size_t room, bool inPlace = false) {
    Bytes plain = pattern(n, static_cast<uint8_t>(done_));
    Bytes buf(n + room, 0xEE);
    if (inPlace) std::copy(plain.begin(), plain.end(), buf.begin());
    std::span<const uint8_t> src = inPlace ? std::span<const uint8_t>(buf.data(), n) : plain;
    ASSERT_FALSE(stream_->XORKeyStream({buf.data(), n}, src));
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(buf[i], plain[i] ^ reference_[done_ + i]) << "byte " << done_ + i;
    }
    for (size_t i = n; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE) << "past dst at " << i - n;
    EXPECT_EQ(leakyBuf.idle(), 0u);
    done_ += n;
  }

  std::vector<Buffer> drained_;
  Bytes key_, nonce_, reference_;
  std::unique_ptr<Stream> stream_;
  size_t done_ = 0;
};

TEST_F(Salsa20Stream, AcrossBlockBoundaries) {
  step(10, 0);   // block 0
  step(100, 0);  // padLen 10, block index 0, ends in block 1
  step(18, 0);   // finishes block 1 exactly (counter 128)
  step(64, 0);   // padLen 0: block 2 alone
  step(1, 0);
  step(63, 0);
  step(130, 200);
  EXPECT_EQ(done_, 386u);
}

// The stream makes keystream ahead in groups of 512 bytes: calls that end inside a group, at
// its end, run through whole groups, or take the rest of one and go on past it.
TEST_F(Salsa20Stream, AcrossKeystreamGroups) {
  step(100, 64);         // a group made, 412 bytes of it left
  step(412, 0);          // exactly the rest (counter 512)
  step(1024, 0);         // two whole groups, none made ahead
  step(4108, 0);         // eight whole groups, then 12 bytes of a group made ahead
  step(4108, 64, true);  // 500 left, seven whole groups, 24 bytes of a new one
  step(100, 1);          // inside the group
  step(600, 0, true);    // 388 left, then 212 bytes of a new group
  EXPECT_EQ(done_, 10452u);
}

TEST_F(Salsa20Stream, InPlaceWithRoom) {
  step(5, 0);
  step(300, 100, true);
  step(59, 0, true);
  step(700, 0, true);
}
#endif

// ---------------------------------------------------------------- the regions rule

// A destination shorter than the source, or one overlapping it without being the same region,
// is refused for every kind of stream, and the refused call leaves the stream where it was.
TEST(StreamAllMethods, RefusesBadRegionsAndKeepsItsPosition) {
  for (const Method& m : allMethods()) {
    SCOPED_TRACE(m.name);
    Bytes plain = pattern(100, 3);
    auto s = make(m.info.newStream, m.key, m.iv, Encrypt);
    Bytes buf = plain;
    Bytes before = buf;
    EXPECT_EQ(s->XORKeyStream({buf.data(), 9}, std::span(plain).first(10)), errStreamRegions);
    EXPECT_EQ(s->XORKeyStream({buf.data() + 1, 10}, {buf.data(), 10}), errStreamRegions);
    EXPECT_EQ(s->XORKeyStream({buf.data(), 10}, {buf.data() + 9, 10}), errStreamRegions);
    EXPECT_EQ(buf, before);
    // Adjacent regions do not overlap.
    Bytes two(20);
    ASSERT_FALSE(s->XORKeyStream({two.data() + 10, 10}, {two.data(), 10}));
    ASSERT_FALSE(s->XORKeyStream({two.data(), 10}, {two.data() + 10, 10}));

    // The same inputs through a stream that saw no refused call.
    auto fresh = make(m.info.newStream, m.key, m.iv, Encrypt);
    Bytes first = run(*fresh, Bytes(10));
    EXPECT_EQ(Bytes(two.begin() + 10, two.end()), first);
    EXPECT_EQ(Bytes(two.begin(), two.begin() + 10), run(*fresh, first));
  }
}

// ---------------------------------------------------------------- ChaCha20 counters

#ifndef _WIN32  // libsodium, the oracle, is not built for Windows
// Our "chacha20-ietf" at the top of its counter against libsodium's IETF ChaCha20.
TEST(StreamChaCha20IETF, StopsAtTheLastBlockInsteadOfWrapping) {
  Bytes key = pattern(32, 77), iv = pattern(12, 33);
  constexpr uint64_t last = (uint64_t{1} << 32) - 2;  // the last counter value allowed

  auto [s, err] = newChaCha20StreamAt(key, iv, last - 1);
  ASSERT_FALSE(err);
  Bytes expect(128);
  crypto_stream_chacha20_ietf_xor_ic(expect.data(), Bytes(128).data(), 128, iv.data(),
                                     static_cast<uint32_t>(last - 1), key.data());

  Bytes out(128, 0xEE);
  ASSERT_FALSE(s->XORKeyStream({out.data(), 65}, Bytes(65)));
  // 64 more bytes would reach past the end: refused whole, nothing written, position kept.
  Bytes before = out;
  EXPECT_EQ(s->XORKeyStream({out.data() + 65, 64}, Bytes(64)), errKeystreamExhausted);
  EXPECT_EQ(out, before);
  ASSERT_FALSE(s->XORKeyStream({out.data() + 65, 63}, Bytes(63)));
  EXPECT_EQ(out, expect);

  EXPECT_EQ(s->XORKeyStream({out.data(), 1}, Bytes(1)), errKeystreamExhausted);
  EXPECT_FALSE(s->XORKeyStream({out.data(), 0}, {}));
  EXPECT_EQ(errKeystreamExhausted.message().find("chacha20-ietf"), 0u);

  EXPECT_TRUE(newChaCha20StreamAt(key, iv, last + 1).err);
}

// The 8-byte-nonce layout has a 64-bit counter: crossing 2^32 blocks carries into word 13,
// exactly as libsodium's original ChaCha20 does.
TEST(StreamChaCha20, CounterCarriesPast32Bits) {
  Bytes key = pattern(32, 5), iv = pattern(8, 6);
  constexpr uint64_t first = (uint64_t{1} << 32) - 1;
  auto [s, err] = newChaCha20StreamAt(key, iv, first);
  ASSERT_FALSE(err);
  Bytes expect(200);
  crypto_stream_chacha20_xor_ic(expect.data(), Bytes(200).data(), 200, iv.data(), first,
                                key.data());
  Bytes out(200);
  ASSERT_FALSE(s->XORKeyStream({out.data(), 30}, Bytes(30)));
  ASSERT_FALSE(s->XORKeyStream({out.data() + 30, 170}, Bytes(170)));
  EXPECT_EQ(out, expect);

  // And from block 0 the stream is libsodium's ChaCha20 keystream.
  auto fromZero = make(newChaCha20Stream, key, iv, Encrypt);
  crypto_stream_chacha20(expect.data(), expect.size(), iv.data(), key.data());
  EXPECT_EQ(run(*fromZero, Bytes(200)), expect);
}
#endif

// ---------------------------------------------------------------- refused keys and IVs

TEST(StreamConstructors, RefuseKeysAndIvsTheirPrimitiveRejects) {
  struct {
    const char* what;
    StreamCtor ctor;
    size_t keyLen, ivLen;
  } bad[] = {
      {"aes-cfb key 15", newAESCFBStream, 15, 16}, {"aes-cfb iv 8", newAESCFBStream, 16, 8},
      {"aes-ctr key 33", newAESCTRStream, 33, 16}, {"aes-ctr iv 12", newAESCTRStream, 32, 12},
      {"des key 16", newDESStream, 16, 8},         {"bf key 0", newBlowFishStream, 0, 8},
      {"bf key 57", newBlowFishStream, 57, 8},     {"cast5 key 10", newCast5Stream, 10, 8},
      {"chacha key 16", newChaCha20Stream, 16, 8}, {"chacha iv 16", newChaCha20IETFStream, 32, 16},
      {"salsa key 31", newSalsa20Stream, 31, 8},   {"salsa iv 7", newSalsa20Stream, 32, 7},
  };
  for (auto& b : bad) {
    SCOPED_TRACE(b.what);
    auto [s, err] = b.ctor(Bytes(b.keyLen, 1), Bytes(b.ivLen, 2), Encrypt);
    EXPECT_TRUE(err);
    EXPECT_FALSE(err.message().empty());
    EXPECT_EQ(s, nullptr);
  }
  // Blowfish takes any key of 1 to 56 bytes.
  for (size_t n : {1u, 56u}) EXPECT_FALSE(newBlowFishStream(Bytes(n, 1), Bytes(8), Encrypt).err);
}

}  // namespace
}  // namespace murkwire

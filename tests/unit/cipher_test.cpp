// The method table, key derivation against OpenSSL's own EVP_BytesToKey, NewCipher's errors,
// copies and their IVs, and a round trip through every method.
#include "murkwire/encrypt/cipher.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <openssl/evp.h>
#endif

#include <set>

#include "unit/cipher_test_util.hpp"

namespace murkwire {
namespace {

using namespace testutil;

// The size check and the lookups together pin the table exactly: 14 distinct names are wanted, so
// a table of 14 that holds them all has no room for another. Comparing the constructors as well
// catches a mix-up between methods with equal lengths, such as bf-cfb and cast5-cfb, both 16 and
// 8.
TEST(CipherMethod, TheFourteenMethods) {
  struct {
    const char* name;
    int64_t keyLen, ivLen;
    StreamCtor ctor;
  } want[] = {
      {"aes-128-cfb", 16, 16, newAESCFBStream},
      {"aes-192-cfb", 24, 16, newAESCFBStream},
      {"aes-256-cfb", 32, 16, newAESCFBStream},
      {"aes-128-ctr", 16, 16, newAESCTRStream},
      {"aes-192-ctr", 24, 16, newAESCTRStream},
      {"aes-256-ctr", 32, 16, newAESCTRStream},
      {"des-cfb", 8, 8, newDESStream},
      {"bf-cfb", 16, 8, newBlowFishStream},
      {"cast5-cfb", 16, 8, newCast5Stream},
      {"rc4-md5", 16, 16, newRC4MD5Stream},
      {"rc4-md5-6", 16, 6, newRC4MD5Stream},
      {"chacha20", 32, 8, newChaCha20Stream},
      {"chacha20-ietf", 32, 12, newChaCha20IETFStream},
      {"salsa20", 32, 8, newSalsa20Stream},
  };
  const auto& table = cipherMethod();
  EXPECT_EQ(table.size(), std::size(want));
  for (auto& w : want) {
    SCOPED_TRACE(w.name);
    auto it = table.find(w.name);
    // This has to stop the test on a missing name, because the lines below dereference the
    // iterator.
    ASSERT_NE(it, table.end());
    EXPECT_EQ(it->second.keyLen, w.keyLen);
    EXPECT_EQ(it->second.ivLen, w.ivLen);
    EXPECT_EQ(it->second.newStream, w.ctor);
  }
}

// RFC 1321, "The MD5 Message-Digest Algorithm", appendix A.5 (test suite).
TEST(Md5sum, RFC1321TestSuite) {
  struct {
    const char* msg;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (auto& c : cases) {
    auto d = md5sum(bytesOf(c.msg));
    EXPECT_EQ(Bytes(d.begin(), d.end()), hex(c.digest)) << c.msg;
  }
}

#ifndef _WIN32  // OpenSSL, the oracle, is not built for Windows
// OpenSSL's EVP_BytesToKey with MD5, one iteration, no salt, as the oracle.
TEST(EvpBytesToKey, MatchesOpenSSL) {
  const std::string passwords[] = {
      "",  // NewCipher refuses it first, but the derivation itself is still defined
      "x",
      "0123456789abcdef",
      "0123456789abcdefg",
      std::string(64, 'p'),
      "p\xc3\xa4ssw\xc3\xb6rd \xe2\x82\xac",  // UTF-8
      std::string("\xff\x00\x80 ", 4),        // any bytes, a NUL among them
  };
  const EVP_CIPHER* byKeyLen[] = {EVP_des_cfb64(), EVP_aes_128_cfb128(), EVP_aes_192_cfb128(),
                                  EVP_aes_256_cfb128()};
  for (const EVP_CIPHER* type : byKeyLen) {
    const int keyLen = EVP_CIPHER_get_key_length(type);
    for (const std::string& pw : passwords) {
      SCOPED_TRACE("keyLen " + std::to_string(keyLen) + ", password length " +
                   std::to_string(pw.size()));
      Bytes want(64), iv(64);
      ASSERT_EQ(EVP_BytesToKey(type, EVP_md5(), nullptr,
                               reinterpret_cast<const unsigned char*>(pw.data()),
                               static_cast<int>(pw.size()), 1, want.data(), iv.data()),
                keyLen);
      want.resize(keyLen);
      EXPECT_EQ(evpBytesToKey(pw, keyLen), want);
    }
  }
}
#endif

// The key is cut from one chain of 16-byte MD5 digests, so the length asked for decides only where
// the chain stops: 8 bytes are half of D1, and 24 are D1 with half of D2. Changing this derivation
// would give both ends of a tunnel a different key for the same password.
TEST(EvpBytesToKey, ShorterKeysArePrefixes) {
  Bytes k32 = evpBytesToKey("secret", 32);
  for (int n : {8, 16, 24})
    EXPECT_EQ(evpBytesToKey("secret", n), Bytes(k32.begin(), k32.begin() + n));
  // One byte: D1 = MD5("x"), D2 = MD5(D1 followed by "x").
  auto d1 = md5sum(bytesOf("x"));
  Bytes chain(d1.begin(), d1.end());
  chain.push_back('x');
  auto d2 = md5sum(chain);
  Bytes want(d1.begin(), d1.end());
  want.insert(want.end(), d2.begin(), d2.end());
  EXPECT_EQ(evpBytesToKey("x", 32), want);

  // The key bytes are copied out while c is alive, because the Cipher is destroyed when the lambda
  // returns.
  auto keyOf = [](const char* method) {
    auto c = NewCipher(method, "secret").value;
    return Bytes(c->key().begin(), c->key().end());
  };
  EXPECT_EQ(keyOf("aes-256-cfb"), k32);
  EXPECT_EQ(keyOf("chacha20"), k32);
  EXPECT_EQ(keyOf("salsa20"), k32);
  EXPECT_EQ(keyOf("des-cfb"), Bytes(k32.begin(), k32.begin() + 8));
  // The two methods differ in IV length, 6 against 16, and that must not reach the key.
  EXPECT_EQ(keyOf("rc4-md5-6"), keyOf("rc4-md5"));
  EXPECT_EQ(keyOf("rc4-md5-6").size(), 16u);
}

// Method names match exactly, so another case or a trailing blank is refused, and the message
// repeats the name as it was given, even an empty one.
TEST(NewCipher, ErrorsAndTheirOrder) {
  struct {
    const char* method;
    // A std::string can hold the single NUL of the last case. As a C string that password would be
    // empty and be refused.
    std::string password;
    const char* err;  // null: accepted
  } cases[] = {
      {"aes-256-cfb", "", "empty key"},
      {"no-such-method", "", "empty key"},  // the password is looked at first
      {"", "", "empty key"},
      {"AES-256-CFB", "pw", "Unsupported encryption method: AES-256-CFB"},
      {"aes-256-cfb ", "pw", "Unsupported encryption method: aes-256-cfb "},
      {"rc4", "pw", "Unsupported encryption method: rc4"},
      {"", "pw", "Unsupported encryption method: "},
      {"aes-256-cfb", " ", nullptr},  // one blank is a password
      {"salsa20", std::string("\0", 1), nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " / " + c.password);
    auto [cipher, err] = NewCipher(c.method, c.password);
    if (c.err) {
      EXPECT_EQ(err.message(), c.err);
      EXPECT_EQ(cipher, nullptr);
    } else {
      EXPECT_FALSE(err) << err.message();
      ASSERT_NE(cipher, nullptr);
      EXPECT_FALSE(cipher->hasEnc());
      EXPECT_FALSE(cipher->hasDec());
    }
  }
  // The error also compares equal to the constant, so a caller can recognise it without matching
  // its text.
  EXPECT_EQ(NewCipher("aes-128-cfb", "").err, errEmptyPassword);
}

// One Cipher serves as a template that never opens a stream itself, and each copy draws an IV of
// its own. As copies share the key, two with the same IV would produce the same keystream.
TEST(CipherCopy, CopiesShareTheKeyAndDrawTheirOwnIvs) {
  auto tmpl = NewCipher("aes-256-cfb", "secret").value;
  auto a = tmpl->Copy(), b = tmpl->Copy();
  // Comparing addresses rather than contents proves the sharing, as a key derived again would have
  // equal bytes elsewhere.
  EXPECT_EQ(a->key().data(), tmpl->key().data());  // shared, never derived again
  EXPECT_EQ(&a->info(), &tmpl->info());
  EXPECT_FALSE(a->hasEnc());

  auto ivA = a->initEncrypt(), ivB = b->initEncrypt();
  ASSERT_FALSE(ivA.err);
  ASSERT_FALSE(ivB.err);
  EXPECT_EQ(ivA.value.len, 16u);
  EXPECT_NE(Bytes(ivA.value.span().begin(), ivA.value.span().end()),
            Bytes(ivB.value.span().begin(), ivB.value.span().end()));
  EXPECT_TRUE(a->hasEnc());
  EXPECT_FALSE(tmpl->hasEnc());
  EXPECT_FALSE(tmpl->hasDec());

  // A copy of a copy in use starts afresh.
  ASSERT_FALSE(a->initDecrypt(ivB.value.span()));
  // By now a has both streams open, so a copy that took over either of them would be caught.
  auto c = a->Copy();
  EXPECT_FALSE(c->hasEnc());
  EXPECT_FALSE(c->hasDec());

  // Many draws never repeat.
  std::set<Bytes> ivs;
  for (int i = 0; i < 200; ++i) {
    auto iv = tmpl->Copy()->initEncrypt().value;
    ivs.insert(Bytes(iv.span().begin(), iv.span().end()));
  }
  // The set drops duplicates, so one repeated IV would leave fewer than 200.
  EXPECT_EQ(ivs.size(), 200u);
}

TEST(CipherCopy, IvLengthsFollowTheMethod) {
  for (const auto& [name, info] : cipherMethod()) {
    auto iv = NewCipher(name, "pw").value->Copy()->initEncrypt();
    ASSERT_FALSE(iv.err) << name;
    EXPECT_EQ(static_cast<int64_t>(iv.value.len), info.ivLen) << name;
  }
  // The loop compares with the table alone and would accept a wrong entry, so the two unusual
  // lengths are also written out.
  EXPECT_EQ(NewCipher("rc4-md5-6", "pw").value->Copy()->initEncrypt().value.len, 6u);
  EXPECT_EQ(NewCipher("chacha20-ietf", "pw").value->Copy()->initEncrypt().value.len, 12u);
}

// Two ends of one tunnel direction: one encrypts in relay-sized pieces, the other decrypts in
// pieces of other sizes, through Cipher as the connection uses it.
TEST(CipherRoundTrip, EveryMethod) {
  Bytes plain = pattern(20000, 17);
  for (const auto& [name, info] : cipherMethod()) {
    SCOPED_TRACE(name);
    auto [sender, receiver, iv] = openEnds(name, "tunnel password");

    Bytes wire(plain.size());
    // Neither piece size is a multiple of 16: 4108 is 256 * 16 + 12 and 1337 is 83 * 16 + 9. Each
    // stream must therefore carry its position inside a block from call to call. The sender makes
    // five calls, the last of 3568 bytes, and the receiver fifteen.
    for (size_t at = 0; at < plain.size(); at += 4108) {
      size_t n = std::min<size_t>(4108, plain.size() - at);
      ASSERT_FALSE(sender->encrypt({wire.data() + at, n}, std::span(plain).subspan(at, n)));
    }
    // Without this check a cipher that merely copied its input would pass the round trip.
    EXPECT_NE(wire, plain);
    Bytes back(plain.size());
    for (size_t at = 0; at < wire.size(); at += 1337) {
      size_t n = std::min<size_t>(1337, wire.size() - at);
      ASSERT_FALSE(receiver->decrypt({back.data() + at, n}, std::span(wire).subspan(at, n)));
    }
    EXPECT_EQ(back, plain);

    // Another password cannot read it.
    auto stranger = NewCipher(name, "another password").value->Copy();
    // The stranger gets the right IV, so the key is the only difference.
    ASSERT_FALSE(stranger->initDecrypt(iv.span()));
    Bytes garbled(wire.size());
    // A stream cipher carries no integrity check, so the wrong key gives no error, just other
    // bytes.
    ASSERT_FALSE(stranger->decrypt({garbled.data(), wire.size()}, wire));
    EXPECT_NE(garbled, plain);
  }
}

// A copy starts with neither stream, and encrypt and decrypt must report that through their result
// until initEncrypt or initDecrypt has run.
TEST(CipherRoundTrip, DataBeforeItsStreamIsAnErrorNotACrash) {
  auto c = NewCipher("aes-128-ctr", "pw").value->Copy();
  Bytes b(4);
  EXPECT_TRUE(c->encrypt({b.data(), 4}, b));
  EXPECT_TRUE(c->decrypt({b.data(), 4}, b));
}

}  // namespace
}  // namespace murkwire

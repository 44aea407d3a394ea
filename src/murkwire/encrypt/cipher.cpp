// The method table, key derivation and the per-connection Cipher. Keys are derived once per
// template; copies share them and build their streams only when a direction first carries data.
#include "murkwire/encrypt/cipher.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "murkwire/encrypt/primitives.hpp"
#include "murkwire/platform/platform.hpp"

namespace murkwire {

const Error errEmptyPassword("empty key");

const std::map<std::string, cipherInfo, std::less<>>& cipherMethod() {
  static const auto* table = [] {
    primitives::init();  // every cipher is fetched now, never per connection
    return new std::map<std::string, cipherInfo, std::less<>>{
        {"aes-128-cfb", {16, 16, newAESCFBStream}},
        {"aes-192-cfb", {24, 16, newAESCFBStream}},
        {"aes-256-cfb", {32, 16, newAESCFBStream}},
        {"aes-128-ctr", {16, 16, newAESCTRStream}},
        {"aes-192-ctr", {24, 16, newAESCTRStream}},
        {"aes-256-ctr", {32, 16, newAESCTRStream}},
        {"des-cfb", {8, 8, newDESStream}},
        {"bf-cfb", {16, 8, newBlowFishStream}},
        {"cast5-cfb", {16, 8, newCast5Stream}},
        {"rc4-md5", {16, 16, newRC4MD5Stream}},
        {"rc4-md5-6", {16, 6, newRC4MD5Stream}},
        {"chacha20", {32, 8, newChaCha20Stream}},
        {"chacha20-ietf", {32, 12, newChaCha20IETFStream}},
        {"salsa20", {32, 8, newSalsa20Stream}},
    };
  }();
  return *table;
}

namespace {
// Builds the table, and with it the crypto libraries, during process initialisation.
[[maybe_unused]] const bool tableBuilt = (cipherMethod(), true);

using platform::systemRandom;

// The CSPRNG's bytes drawn a block at a time per thread, so that an IV costs no system call of
// its own. Each byte is handed out once and wiped from the block as it goes; the programs never
// fork, which would hand the same bytes to two processes.
Error randomBytes(std::span<uint8_t> b) {
  struct Block {
    std::array<uint8_t, 512> bytes;
    size_t used = 512;  // empty until first drawn
    ~Block() { primitives::wipe(bytes); }
  };
  thread_local Block block;
  if (b.size() > block.bytes.size()) return systemRandom(b);
  if (block.bytes.size() - block.used < b.size()) {
    if (Error e = systemRandom(block.bytes)) return e;
    block.used = 0;
  }
  uint8_t* from = block.bytes.data() + block.used;
  std::memcpy(b.data(), from, b.size());
  primitives::wipe({from, b.size()});
  block.used += b.size();
  return {};
}
}  // namespace

std::array<uint8_t, 16> md5sum(std::span<const uint8_t> d) { return primitives::md5(d); }

std::vector<uint8_t> evpBytesToKey(std::string_view password, int64_t keyLen) {
  if (keyLen <= 0) return {};
  const size_t cnt = static_cast<size_t>((keyLen - 1) / 16 + 1);
  std::vector<uint8_t> m(cnt * 16);
  std::span<const uint8_t> pw(reinterpret_cast<const uint8_t*>(password.data()), password.size());

  auto d = md5sum(pw);
  std::memcpy(m.data(), d.data(), 16);
  std::vector<uint8_t> chain(16 + pw.size());  // D(i-1) followed by the password
  if (!pw.empty()) std::memcpy(chain.data() + 16, pw.data(), pw.size());
  for (size_t i = 1; i < cnt; ++i) {
    std::memcpy(chain.data(), d.data(), 16);
    d = md5sum(chain);
    std::memcpy(m.data() + 16 * i, d.data(), 16);
  }
  m.resize(static_cast<size_t>(keyLen));
  return m;
}

Result<std::unique_ptr<Cipher>> NewCipher(std::string_view method, std::string_view password) {
  if (password.empty()) return {nullptr, errEmptyPassword};
  const auto& table = cipherMethod();
  auto it = table.find(method);
  if (it == table.end()) {
    return {nullptr, Error("Unsupported encryption method: " + std::string(method))};
  }
  const cipherInfo& info = it->second;
  auto key = std::make_shared<const std::vector<uint8_t>>(evpBytesToKey(password, info.keyLen));
  // Build the method's stream once now, so that a method that cannot run here (its OpenSSL
  // provider did not load) stops the start instead of failing every connection's first write.
  std::vector<uint8_t> iv(static_cast<size_t>(std::max<int64_t>(info.ivLen, 0)));
  if (Error e = info.newStream(*key, iv, Encrypt).err) {
    return {nullptr, Error(std::string(method) + ": " + e.message())};
  }
  return {std::unique_ptr<Cipher>(new Cipher(std::move(key), &info)), {}};
}

std::unique_ptr<Cipher> Cipher::Copy() const {
  return std::unique_ptr<Cipher>(new Cipher(key_, info_));
}

Result<Iv> Cipher::initEncrypt() {
  Iv iv;
  if (info_->ivLen < 0 || static_cast<size_t>(info_->ivLen) > iv.bytes.size()) {
    return {{}, Error("cipher: IV length " + std::to_string(info_->ivLen) + " not supported")};
  }
  iv.len = static_cast<size_t>(info_->ivLen);
  if (Error e = randomBytes({iv.bytes.data(), iv.len})) return {{}, e};
  auto [stream, err] = info_->newStream(*key_, iv.span(), Encrypt);
  if (err) return {iv, err};
  enc_ = std::move(stream);
  return {iv, {}};
}

Error Cipher::initDecrypt(std::span<const uint8_t> iv) {
  auto [stream, err] = info_->newStream(*key_, iv, Decrypt);
  if (err) return err;
  dec_ = std::move(stream);
  return {};
}

namespace {
const Error errNoEncStream("cipher: encrypt before the encrypt stream exists");
const Error errNoDecStream("cipher: decrypt before the decrypt stream exists");
}  // namespace

Error Cipher::encrypt(std::span<uint8_t> dst, std::span<const uint8_t> src) {
  if (!enc_) return errNoEncStream;
  return enc_->XORKeyStream(dst, src);
}

Error Cipher::decrypt(std::span<uint8_t> dst, std::span<const uint8_t> src) {
  if (!dec_) return errNoDecStream;
  return dec_->XORKeyStream(dst, src);
}

}  // namespace murkwire

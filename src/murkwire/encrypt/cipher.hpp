// The method table, password-based key derivation and the per-connection cipher state.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "murkwire/base/error.hpp"
#include "murkwire/encrypt/stream.hpp"

namespace murkwire {

struct cipherInfo {
  int64_t keyLen;
  int64_t ivLen;
  StreamCtor newStream;
};

// The 14 methods by exact name. Built once before start-up; read-only afterwards.
const std::map<std::string, cipherInfo, std::less<>>& cipherMethod();

extern const Error errEmptyPassword;  // "empty key"

// An IV of at most 16 bytes, held inline.
struct Iv {
  std::array<uint8_t, 16> bytes{};
  size_t len = 0;
  std::span<const uint8_t> span() const { return {bytes.data(), len}; }
};

class Cipher {
 public:
  // A new Cipher sharing this one's key and method, with both streams absent.
  std::unique_ptr<Cipher> Copy() const;

  // Draws a random IV from the operating system and builds the encrypt stream.
  Result<Iv> initEncrypt();
  // Builds the decrypt stream from the peer's IV.
  Error initDecrypt(std::span<const uint8_t> iv);
  Error encrypt(std::span<uint8_t> dst, std::span<const uint8_t> src);
  Error decrypt(std::span<uint8_t> dst, std::span<const uint8_t> src);

  bool hasEnc() const { return enc_ != nullptr; }
  bool hasDec() const { return dec_ != nullptr; }
  const cipherInfo& info() const { return *info_; }
  std::span<const uint8_t> key() const { return *key_; }

 private:
  friend Result<std::unique_ptr<Cipher>> NewCipher(std::string_view, std::string_view);
  Cipher(std::shared_ptr<const std::vector<uint8_t>> key, const cipherInfo* info)
      : key_(std::move(key)), info_(info) {}

  std::unique_ptr<Stream> enc_;
  std::unique_ptr<Stream> dec_;
  std::shared_ptr<const std::vector<uint8_t>> key_;
  const cipherInfo* info_;
};

// "empty key" for an empty password (tested first), else "Unsupported encryption method: "
// followed by the name for a name not in the table, else, when the method's stream cannot be
// built in this process (the legacy ciphers without OpenSSL's legacy provider), the name, ": "
// and the reason.
Result<std::unique_ptr<Cipher>> NewCipher(std::string_view method, std::string_view password);

std::vector<uint8_t> evpBytesToKey(std::string_view password, int64_t keyLen);
std::array<uint8_t, 16> md5sum(std::span<const uint8_t> d);

}  // namespace murkwire

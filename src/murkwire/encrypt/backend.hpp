// What each crypto library's backend offers the table in primitives.cpp: the same calls, one
// namespace per library; a build compiles the backends its table names and no other.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "murkwire/base/error.hpp"
#include "murkwire/encrypt/primitives.hpp"
#include "murkwire/encrypt/stream.hpp"

namespace murkwire::primitives {

// OpenSSL (EVP) with libsodium for Salsa20: backend_openssl.cpp.
namespace openssl {
void init();
Result<std::unique_ptr<Stream>> stream(Algo a, std::span<const uint8_t> key,
                                       std::span<const uint8_t> iv, bool encrypt, uint64_t limit);
std::array<uint8_t, 16> md5(std::span<const uint8_t> d);
// Whether OpenSSL has a in its legacy provider.
bool legacy(Algo a);
}  // namespace openssl

// libgcrypt: backend_gcrypt.cpp.
namespace gcrypt {
void init();
Result<std::unique_ptr<Stream>> stream(Algo a, std::span<const uint8_t> key,
                                       std::span<const uint8_t> iv, bool encrypt, uint64_t limit);
std::array<uint8_t, 16> md5(std::span<const uint8_t> d);
}  // namespace gcrypt

}  // namespace murkwire::primitives

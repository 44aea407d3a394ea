// The crypto libraries beneath the streams, set up once per process: OpenSSL's "default" and
// "legacy" providers in a library context of our own, every cipher and digest fetched up front.
#pragma once

#include <openssl/types.h>

#include <string>

namespace murkwire::primitives {

enum class Algo {
  aes128cfb,
  aes192cfb,
  aes256cfb,
  aes128ctr,
  aes192ctr,
  aes256ctr,
  descfb,
  bfcfb,
  cast5cfb,
  rc4,
  chacha20,
  count
};

// The fetched cipher, or null when its provider could not be loaded.
const EVP_CIPHER* cipher(Algo a);
// Why cipher(a) is null, for the error a constructor returns then.
std::string unavailable(Algo a);
const EVP_MD* md5();

// What went wrong in the last OpenSSL call that failed: "what: " and the oldest entry of
// OpenSSL's error queue as text ("unknown error" when the queue is empty). Clears the queue.
std::string openSSLError(const char* what);

// Loads everything; later calls return at once. The accessors above call it themselves.
void init();

}  // namespace murkwire::primitives

// Loads OpenSSL's providers and fetches each algorithm exactly once, so that no connection ever
// pays for an implicit fetch, and initialises libsodium so it picks its fastest Salsa20 code.
#include "murkwire/encrypt/primitives.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <sodium.h>

#include <array>
#include <cstdlib>

namespace murkwire::primitives {

namespace {

struct Fetch {
  const char* name;
  bool legacy;  // lives in the legacy provider
};

constexpr std::array<Fetch, static_cast<size_t>(Algo::count)> fetches{{
    {"AES-128-CFB", false},
    {"AES-192-CFB", false},
    {"AES-256-CFB", false},
    {"AES-128-CTR", false},
    {"AES-192-CTR", false},
    {"AES-256-CTR", false},
    {"DES-CFB", true},
    {"BF-CFB", true},
    {"CAST5-CFB", true},
    {"RC4", true},
    {"ChaCha20", false},
}};

// Everything fetched, held for the whole process: streams of connections that are still open
// while the process exits keep pointing into it, so it is deliberately never freed.
struct Library {
  OSSL_LIB_CTX* ctx = nullptr;
  std::string legacyError;  // why the legacy provider is missing, if it is
  std::array<EVP_CIPHER*, static_cast<size_t>(Algo::count)> ciphers{};
  EVP_MD* md5 = nullptr;

  Library() {
    if (sodium_init() < 0) std::abort();  // libsodium cannot work at all without it
    ctx = OSSL_LIB_CTX_new();
    if (ctx == nullptr || OSSL_PROVIDER_load(ctx, "default") == nullptr) std::abort();
    if (OSSL_PROVIDER_load(ctx, "legacy") == nullptr) {
      legacyError = openSSLError("OpenSSL legacy provider not available");
    }
    for (size_t i = 0; i < fetches.size(); ++i) {
      if (fetches[i].legacy && !legacyError.empty()) continue;
      ciphers[i] = EVP_CIPHER_fetch(ctx, fetches[i].name, nullptr);
    }
    md5 = EVP_MD_fetch(ctx, "MD5", nullptr);
    if (md5 == nullptr) std::abort();  // in the default provider, which did load
    ERR_clear_error();
  }
};

const Library& loadedLibrary() {
  static const Library* lib = new Library();
  return *lib;
}

}  // namespace

void init() { loadedLibrary(); }

const EVP_CIPHER* cipher(Algo a) { return loadedLibrary().ciphers[static_cast<size_t>(a)]; }

std::string unavailable(Algo a) {
  const Fetch& f = fetches[static_cast<size_t>(a)];
  if (f.legacy && !loadedLibrary().legacyError.empty()) return loadedLibrary().legacyError;
  return std::string("OpenSSL cipher ") + f.name + " not available";
}

const EVP_MD* md5() { return loadedLibrary().md5; }

std::string openSSLError(const char* what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

}  // namespace murkwire::primitives

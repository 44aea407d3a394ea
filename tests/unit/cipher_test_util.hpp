// Helpers shared by the cipher-suite tests: hex literals and running a stream over bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "murkwire/encrypt/cipher.hpp"
#include "murkwire/encrypt/stream.hpp"

namespace murkwire::testutil {

using Bytes = std::vector<uint8_t>;

// Hex digits, blanks ignored.
inline Bytes hex(std::string_view s) {
  Bytes out;
  int hi = -1;
  for (char c : s) {
    if (c == ' ' || c == '\n') continue;
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : throw std::invalid_argument("bad hex");
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

// XORs src through s in one call into a fresh, exactly-sized destination.
inline Bytes run(Stream& s, std::span<const uint8_t> src) {
  Bytes out(src.size());
  Error e = s.XORKeyStream({out.data(), out.size()}, src);
  if (e) throw std::runtime_error(e.message());
  return out;
}

// Builds a stream, failing the test's expectation loudly when the constructor refuses.
inline std::unique_ptr<Stream> make(StreamCtor ctor, std::span<const uint8_t> key,
                                    std::span<const uint8_t> iv, DecOrEnc doe) {
  auto [s, err] = ctor(key, iv, doe);
  if (err || !s) throw std::runtime_error("stream constructor failed: " + err.message());
  return std::move(s);
}

// The two ends of one tunnel direction, copies of one template: the sender has drawn its IV
// and the receiver has opened its decrypt stream with it.
struct Ends {
  std::unique_ptr<Cipher> sender, receiver;
  Iv iv;
};

inline Ends openEnds(std::string_view method, std::string_view password) {
  auto [tmpl, err] = NewCipher(method, password);
  if (err) throw std::runtime_error(err.message());
  Ends e{tmpl->Copy(), tmpl->Copy(), {}};
  auto drawn = e.sender->initEncrypt();
  if (drawn.err) throw std::runtime_error(drawn.err.message());
  e.iv = drawn.value;
  if (Error d = e.receiver->initDecrypt(e.iv.span())) throw std::runtime_error(d.message());
  return e;
}

}  // namespace murkwire::testutil

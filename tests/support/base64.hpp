// The tests' own base64 encoder (standard alphabet, padded), for building URIs and inputs
// independently of the decoder under test.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace murkwire::testing {

inline std::string base64(std::string_view s) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < s.size(); i += 3) {
    uint32_t v = uint32_t{uint8_t(s[i])} << 16;
    if (i + 1 < s.size()) v |= uint32_t{uint8_t(s[i + 1])} << 8;
    if (i + 2 < s.size()) v |= uint8_t(s[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < s.size() ? alphabet[(v >> 6) & 63] : '=';
    out += i + 2 < s.size() ? alphabet[v & 63] : '=';
  }
  return out;
}

}  // namespace murkwire::testing

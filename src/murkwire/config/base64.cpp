// Strict standard base64 decoding with the offset of the first fault, and padded encoding:
// one pass over the text, four characters to three bytes, padding only at the end.
#include "murkwire/config/base64.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace murkwire {

namespace {

constexpr const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> makeTable() {
  std::array<int8_t, 256> t{};
  // Zero is the value of 'A', so bytes outside the alphabet need -1 to be told apart.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> base64Value = makeTable();

Error illegalAt(size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset));
}

bool isLineBreak(char c) { return c == '\r' || c == '\n'; }

// Returns text.size() when only line breaks remain, so callers must compare the result with the
// size before indexing.
size_t skipLineBreaks(std::string_view text, size_t i) {
  while (i < text.size() && isLineBreak(text[i])) ++i;
  return i;
}

}  // namespace

Result<std::string> base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t group = 0;  // the sextets of the current group, high ones first
  int have = 0;        // how many of them
  size_t groupStart = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (isLineBreak(c)) continue;
    if (c == '=') {
      // Padding completes a group of two sextets ("==") or three ("=") and ends the data.
      if (have < 2) return {"", illegalAt(i)};
      if (have == 2) {
        size_t j = skipLineBreaks(text, i + 1);
        // A lone '=' at the end is reported one past the last byte: "TQ=" gives offset 3.
        if (j == text.size()) return {"", illegalAt(j)};
        if (text[j] != '=') return {"", illegalAt(j)};
        i = j;
      }
      size_t rest = skipLineBreaks(text, i + 1);
      // Also catches a surplus '=', as in "TWE==", which fails at offset 4.
      if (rest < text.size()) return {"", illegalAt(rest)};
      // Two sextets hold 12 bits and three hold 18, so the shift is 4 or 10. For "TQ==" the group
      // is 19 * 64 + 16 = 1232, and 1232 >> 4 is 77, 'M'. The spare low bits are dropped
      // unchecked.
      out += static_cast<char>(group >> (6 * have - 8));
      if (have == 3) out += static_cast<char>(group >> 2);
      return {std::move(out), Error()};
    }
    const int8_t v = base64Value[static_cast<unsigned char>(c)];
    if (v < 0) return {"", illegalAt(i)};
    // Kept for the error after the loop: "TWFuT" ends inside its second group and reports offset
    // 4.
    if (have == 0) groupStart = i;
    group = (group << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      // The casts keep the low eight bits, so the higher bytes need no masking.
      out += static_cast<char>(group >> 16);
      out += static_cast<char>(group >> 8);
      out += static_cast<char>(group);
      group = 0;
      have = 0;
    }
  }
  if (have != 0) return {"", illegalAt(groupStart)};
  return {std::move(out), Error()};
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes take 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t group = uint32_t{static_cast<uint8_t>(bytes[i])} << 16;
    // Absent bytes stay zero in the group, which zeroes the spare bits of the last character
    // before the padding.
    if (n > 1) group |= uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8;
    if (n > 2) group |= static_cast<uint8_t>(bytes[i + 2]);
    out += alphabet[group >> 18];
    out += alphabet[(group >> 12) & 63];
    out += n > 1 ? alphabet[(group >> 6) & 63] : '=';
    out += n > 2 ? alphabet[group & 63] : '=';
  }
  return out;
}

}  // namespace murkwire

// Fuzz target for the address header as the server takes it: the whole input and its prefixes
// must agree, the header must build back to its bytes, and its log text must be safe.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "murkwire-server/server.hpp"

using namespace murkwire;

namespace {

// The header's length by its type and length byte; 0 for an unknown type.
size_t refLen(std::span<const uint8_t> b) {
  switch (b[0]) {
    case typeIPv4:
      return 7;
    case typeIPv6:
      return 19;
    case typeDm:
      return b.size() < 2 ? SIZE_MAX : 4 + size_t{b[1]};
  }
  return 0;
}

void checkWhole(std::span<const uint8_t> b, const ParsedAddr& p) {
  auto told = addrLen(b);
  if (b.empty()) {
    if (p.addr || p.err || told.err || told.value) abort();
    return;
  }
  size_t len = refLen(b);
  if (told.value != (len == SIZE_MAX ? 0 : len) || static_cast<bool>(told.err) != (len == 0))
    abort();
  if (len == 0) {
    if (p.err.message() != "unsupported address type " + std::to_string(b[0])) abort();
    return;
  }
  if (b.size() < len) {
    if (p.addr || p.err) abort();
    return;
  }
  bool badName = false;
  if (b[0] == typeDm) {
    std::string name(reinterpret_cast<const char*>(&b[2]), b[1]);
    badName = name.empty() || name.find('\0') != std::string::npos;
  }
  if (badName) {
    if (!p.err || p.addr) abort();
    return;
  }
  if (p.err || !p.addr || p.len != len) abort();
  const Address& d = *p.addr;
  if (d.bytes() != std::vector<uint8_t>(b.begin(), b.begin() + len)) abort();
  if (d.type != b[0] || d.port != (b[len - 2] << 8 | b[len - 1])) abort();
  if (d.type == typeIPv4 &&
      (!d.ip.is_v4() ||
       d.ip.to_v4().to_bytes() != asio::ip::address_v4::bytes_type{b[1], b[2], b[3], b[4]}))
    abort();
  if (d.type == typeIPv6) {
    if (!d.ip.is_v6()) abort();
    auto a = d.ip.to_v6().to_bytes();
    if (!std::equal(a.begin(), a.end(), &b[1])) abort();
  }
  if (d.type == typeDm && d.name != std::string(reinterpret_cast<const char*>(&b[2]), b[1]))
    abort();
  // A log line holds the safe text: no control byte may pass through raw.
  std::string text = d.safeText();
  if (!text.ends_with(":" + std::to_string(d.port))) abort();
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> b(data, size);
  ParsedAddr whole = server::parseHeader(b);
  checkWhole(b, whole);
  // The header read in pieces: a prefix shorter than the header is incomplete (or already
  // refused for its type), and a longer one gives the same header. The prefixes that matter are
  // the first bytes and those around the header's end.
  size_t len = size > 0 ? refLen(b) : 0;
  size_t cuts[] = {0, 1, 2, 3, len - 1, len, len + 1};
  for (size_t k : cuts) {
    if (k > size) continue;
    ParsedAddr p = server::parseHeader(b.first(k));
    checkWhole(b.first(k), p);
    if (whole.addr && k >= whole.len &&
        (!p.addr || p.len != whole.len || p.addr->text() != whole.addr->text()))
      abort();
  }
  return 0;
}

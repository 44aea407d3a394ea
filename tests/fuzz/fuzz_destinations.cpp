// Fuzz target for the server's rule of which destinations are public, against a table of the
// refused ranges and of the IPv6 forms that carry an IPv4 address, matched bit by bit.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "murkwire/net/destinations.hpp"

using namespace murkwire;

namespace {

using V6 = std::array<uint8_t, 16>;

// True when the first bits of a equal those of prefix.
template <size_t N>
bool matches(const std::array<uint8_t, N>& a, const std::array<uint8_t, N>& prefix, int bits) {
  for (int i = 0; i < bits; i++) {
    int byte = i / 8, shift = 7 - i % 8;
    if (((a[byte] >> shift) & 1) != ((prefix[byte] >> shift) & 1)) return false;
  }
  return true;
}

struct V4Range {
  std::array<uint8_t, 4> net;
  int bits;
};
constexpr V4Range refusedV4[] = {
    {{0, 0, 0, 0}, 8},      {{10, 0, 0, 0}, 8},    {{100, 64, 0, 0}, 10}, {{127, 0, 0, 0}, 8},
    {{169, 254, 0, 0}, 16}, {{172, 16, 0, 0}, 12}, {{192, 0, 0, 0}, 24},  {{192, 168, 0, 0}, 16},
    {{198, 18, 0, 0}, 15},  {{224, 0, 0, 0}, 4},   {{240, 0, 0, 0}, 4},
};

bool refV4(const std::array<uint8_t, 4>& a) {
  for (const auto& r : refusedV4)
    if (matches(a, r.net, r.bits)) return true;
  return false;
}

// What an IPv6 prefix means: refused outright, or the verdict on the IPv4 address it carries at
// the given byte offset.
struct V6Range {
  V6 net;
  int bits;
  int v4At;  // -1: refused
};
constexpr V6Range ruleV6[] = {
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96, 12},  // IPv4-mapped
    {{0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0}, 96, 12},  // IPv4-translated
    {{}, 96, -1},                                          // unspecified, loopback, compatible
    {{0, 0x64, 0xff, 0x9b}, 96, 12},                       // NAT64
    {{0, 0x64, 0xff, 0x9b, 0, 1}, 48, -1},                 // local-use NAT64
    {{0x20, 0x02}, 16, 2},                                 // 6to4
    {{0xfc}, 7, -1},                                       // unique local
    {{0xfe, 0x80}, 10, -1},                                // link-local
    {{0xfe, 0xc0}, 10, -1},                                // site-local
    {{0xff}, 8, -1},                                       // multicast
};

bool refV6(const V6& a) {
  for (const auto& r : ruleV6) {
    if (!matches(a, r.net, r.bits)) continue;
    if (r.v4At < 0) return true;
    return refV4({a[r.v4At], a[r.v4At + 1], a[r.v4At + 2], a[r.v4At + 3]});
  }
  return false;
}

void check(const V6& a) {
  if (isNonPublic(asio::ip::address_v6(a)) != refV6(a)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] & 1) {
    V6 a{};
    std::memcpy(a.data(), data + 1, std::min<size_t>(size - 1, 16));
    check(a);
    return 0;
  }
  std::array<uint8_t, 4> v4{};
  std::memcpy(v4.data(), data + 1, std::min<size_t>(size - 1, 4));
  if (isNonPublic(asio::ip::address_v4(v4)) != refV4(v4)) abort();
  // The same address inside each IPv6 form that carries one.
  auto [p, q, r, s] = v4;
  check({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, p, q, r, s});
  check({0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, p, q, r, s});
  check({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, p, q, r, s});
  check({0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0, p, q, r, s});
  check({0x20, 0x02, p, q, r, s, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  return 0;
}

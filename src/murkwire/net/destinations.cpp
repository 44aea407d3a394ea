// The non-public ranges as prefix checks on the address's bytes; an IPv6 form that carries an
// IPv4 address is judged by that address, as a public one and as an own one. The machine's own
// addresses come from getifaddrs.
#include "murkwire/net/destinations.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

namespace murkwire {

namespace {

bool inV4(uint32_t a, uint32_t net, int bits) {
  uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (a & mask) == net;
}

bool isNonPublicV4(const asio::ip::address_v4& v4) {
  uint32_t a = v4.to_uint();
  return inV4(a, 0x00000000, 8)      // "this network", 0.0.0.0 included
         || inV4(a, 0x0a000000, 8)   // 10/8
         || inV4(a, 0x64400000, 10)  // 100.64/10, shared address space (CGNAT)
         || inV4(a, 0x7f000000, 8)   // loopback
         || inV4(a, 0xa9fe0000, 16)  // link-local
         || inV4(a, 0xac100000, 12)  // 172.16/12
         || inV4(a, 0xc0000000, 24)  // 192.0.0/24, protocol assignments (DS-Lite and others)
         || inV4(a, 0xc0a80000, 16)  // 192.168/16
         || inV4(a, 0xc6120000, 15)  // 198.18/15, benchmarking, used for local fake addresses
         || inV4(a, 0xe0000000, 4)   // multicast
         || inV4(a, 0xf0000000, 4);  // reserved, broadcast included
}

asio::ip::address_v4 v4At(const asio::ip::address_v6::bytes_type& b, size_t at) {
  return asio::ip::address_v4(
      asio::ip::address_v4::bytes_type{b[at], b[at + 1], b[at + 2], b[at + 3]});
}

// The IPv4 address an IPv6 form reaches: IPv4-mapped (::ffff:0:0/96), IPv4-translated
// (::ffff:0:0:0/96, of stateless translators), NAT64 (64:ff9b::/96) and 6to4 (2002::/16, the
// address of its relay in bytes 2 to 5).
std::optional<asio::ip::address_v4> carriedV4(const asio::ip::address_v6::bytes_type& b) {
  auto zeros = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; i++)
      if (b[i] != 0) return false;
    return true;
  };
  if (zeros(0, 10) && b[10] == 0xff && b[11] == 0xff) return v4At(b, 12);
  if (zeros(0, 8) && b[8] == 0xff && b[9] == 0xff && b[10] == 0 && b[11] == 0) return v4At(b, 12);
  static constexpr uint8_t nat64[12] = {0x00, 0x64, 0xff, 0x9b};
  if (std::memcmp(b.data(), nat64, 12) == 0) return v4At(b, 12);
  if (b[0] == 0x20 && b[1] == 0x02) return v4At(b, 2);
  return std::nullopt;
}

bool isNonPublicV6(const asio::ip::address_v6& v6) {
  auto b = v6.to_bytes();
  if (auto v4 = carriedV4(b)) return isNonPublicV4(*v4);
  // ::/96 holds the unspecified address, loopback and the old IPv4-compatible form.
  bool zeros = true;
  for (size_t i = 0; i < 12; i++) zeros = zeros && b[i] == 0;
  if (zeros) return true;
  // 64:ff9b:1::/48 is NAT64 for a site's own use, a door into its networks.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && b[4] == 0 && b[5] == 1)
    return true;
  if ((b[0] & 0xfe) == 0xfc) return true;                  // fc00::/7, unique local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10, link-local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return true;  // fec0::/10, old site-local
  if (b[0] == 0xff) return true;                           // multicast
  return false;
}

}  // namespace

bool isNonPublic(const asio::ip::address& a) {
  if (a.is_v4()) return isNonPublicV4(a.to_v4());
  return isNonPublicV6(a.to_v6());
}

std::vector<asio::ip::address> interfaceAddresses() {
  std::vector<asio::ip::address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> hold(list, ::freeifaddrs);
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      out.push_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), sin6->sin6_addr.s6_addr, b.size());
      out.push_back(asio::ip::address_v6(b));
    }
  }
  return out;
}

namespace {

// One form for comparing: IPv4 as IPv4-mapped IPv6, an IPv6 form that reaches an IPv4 address
// as that address, and no scope (a link-local address is the host's own on whichever interface
// a destination names).
asio::ip::address_v6::bytes_type comparable(const asio::ip::address& a) {
  if (a.is_v4()) return asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()).to_bytes();
  const auto b = a.to_v6().to_bytes();
  if (auto v4 = carriedV4(b)) return asio::ip::make_address_v6(asio::ip::v4_mapped, *v4).to_bytes();
  return b;
}

}  // namespace

DestinationRule::DestinationRule(bool allowPrivate, Lister lister, std::chrono::milliseconds maxAge)
    : allowPrivate_(allowPrivate), lister_(std::move(lister)), maxAge_(maxAge) {}

Refusal DestinationRule::check(const asio::ip::address& a) {
  if (allowPrivate_) return Refusal::none;
  if (isNonPublic(a)) return Refusal::nonPublic;
  if (isOwn(a)) return Refusal::ownAddress;
  return Refusal::none;
}

bool DestinationRule::isOwn(const asio::ip::address& a) {
  const auto key = comparable(a);
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  if (!read_ || now - readAt_ >= maxAge_) {
    own_.clear();
    for (const auto& o : lister_()) own_.push_back(comparable(o));
    std::sort(own_.begin(), own_.end());
    readAt_ = now;
    read_ = true;
  }
  return std::binary_search(own_.begin(), own_.end(), key);
}

DialPlan planDial(const std::vector<asio::ip::tcp::endpoint>& answer, DestinationRule& rule) {
  DialPlan plan;
  for (const auto& ep : answer) {
    if (Refusal r = rule.check(ep.address()); r != Refusal::none) {
      if (plan.why == Refusal::none) plan.refused = ep.address(), plan.why = r;
      continue;
    }
    if (plan.tries.size() < maxAddressesPerDial) plan.tries.push_back(ep);
  }
  return plan;
}

}  // namespace murkwire

// Which destinations a server reachable from the internet may open connections to: the rule
// that keeps clients out of the server's own and its neighbours' networks.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "murkwire/net/stream.hpp"  // Asio

namespace murkwire {

// True for the unspecified, loopback, private, shared (CGNAT), link-local, multicast and
// reserved ranges, and for IPv6 forms that carry such an IPv4 address (mapped, translated,
// compatible, NAT64, 6to4).
bool isNonPublic(const asio::ip::address& a);

// The addresses of this machine's interfaces (getifaddrs); empty when they cannot be read.
std::vector<asio::ip::address> interfaceAddresses();

// Why a destination address is refused.
enum class Refusal {
  none,
  nonPublic,   // in a range of isNonPublic
  ownAddress,  // an address of one of this machine's interfaces, or an IPv6 form carrying one
};

// The rule as the server applies it: non-public ranges and the machine's own addresses are
// refused unless private destinations are allowed. A service that listens on all addresses
// but is shut off from outside by a firewall is otherwise reached through the host's public
// address, from the host itself. The list of own addresses is read again when it is older than
// maxAge at a check, so that an address the host gains is refused within that time. Safe to
// call from any thread.
class DestinationRule {
 public:
  using Lister = std::function<std::vector<asio::ip::address>()>;

  explicit DestinationRule(bool allowPrivate, Lister lister = interfaceAddresses,
                           std::chrono::milliseconds maxAge = std::chrono::seconds(2));

  Refusal check(const asio::ip::address& a);

 private:
  bool isOwn(const asio::ip::address& a);

  const bool allowPrivate_;
  const Lister lister_;
  const std::chrono::milliseconds maxAge_;
  std::mutex mu_;
  std::vector<asio::ip::address_v6::bytes_type> own_;  // IPv4 ones in their mapped form
  Clock::time_point readAt_{};
  bool read_ = false;
};

// How many addresses of one answer a destination's dial connects to at most: a name that
// answers hundreds of addresses costs one client no more than this many connects. Twelve covers
// the round-robin sets of large sites, and both families of a dual-stack one.
inline constexpr size_t maxAddressesPerDial = 12;

// The addresses of an answer that a destination's dial tries, in the answer's order: those
// rule permits, at most maxAddressesPerDial of them. Every address of the answer is checked,
// and the first one refused is kept for the refusal's message.
struct DialPlan {
  std::vector<asio::ip::tcp::endpoint> tries;
  asio::ip::address refused;  // meaningful when why is not Refusal::none
  Refusal why = Refusal::none;
};
DialPlan planDial(const std::vector<asio::ip::tcp::endpoint>& answer, DestinationRule& rule);

}  // namespace murkwire

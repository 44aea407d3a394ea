// Which destinations a server reachable from the internet may open connections to: the rule
// that keeps clients out of the server's own and its neighbours' networks.
#pragma once

#include "murkwire/net/stream.hpp"  // Asio

namespace murkwire {

// True for the unspecified, loopback, private, shared (CGNAT), link-local, multicast and
// reserved ranges, and for IPv6 forms that carry such an IPv4 address (mapped, translated,
// compatible, NAT64, 6to4).
bool isNonPublic(const asio::ip::address& a);

}  // namespace murkwire

// The text forms of addresses: host:port texts split and joined, endpoints and IP addresses
// written as the platform writes them.
#pragma once

#include <array>
#include <asio.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "murkwire/base/error.hpp"

namespace murkwire {

// Splits "host:port" as the platform does ("[::1]:80" -> "::1", "80"); errors such as
// "address ::1:80: too many colons in address" or "address 1080: missing port in address".
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> SplitHostPort(const std::string& addr);

// Joins host and port, bracketing a host that holds ':'.
std::string JoinHostPort(const std::string& host, const std::string& port);

// Text of an endpoint: "192.0.2.1:80" or "[2001:db8::1]:80" (an IPv4-mapped address in dotted
// form, as ipText writes it).
std::string endpointText(const asio::ip::tcp::endpoint& ep);

// Reads an endpoint back from the text endpointText writes ("192.0.2.1:80", "[2001:db8::1]:80"),
// without allocating: false, out untouched, for a text of any other form.
bool endpointOfText(std::string_view text, asio::ip::tcp::endpoint& out);

// Text of an IP address: dotted decimal for IPv4 and IPv4-mapped IPv6, RFC 5952 for other IPv6
// (lower case, no leading zeros, the leftmost longest run of two or more zero groups as "::").
std::string ipText(const asio::ip::address& a);
std::string ipv6Text(const std::array<uint8_t, 16>& bytes);

}  // namespace murkwire

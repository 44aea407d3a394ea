// The address header that SOCKS5 requests and the tunnel share: a type byte, an IPv4 address, a
// length-prefixed domain name or an IPv6 address, then the port in network order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "murkwire/base/error.hpp"
#include "murkwire/net/stream.hpp"  // Asio, after the standard headers

namespace murkwire {

inline constexpr uint8_t typeIPv4 = 1;
inline constexpr uint8_t typeDm = 3;
inline constexpr uint8_t typeIPv6 = 4;

// Offsets in the header, and its lengths.
inline constexpr size_t idType = 0;
inline constexpr size_t idIP0 = 1;
inline constexpr size_t idDmLen = 1;
inline constexpr size_t idDm0 = 2;
inline constexpr size_t lenIPv4 = 1 + 4 + 2;
inline constexpr size_t lenIPv6 = 1 + 16 + 2;
inline constexpr size_t lenDmBase = 1 + 1 + 2;  // plus the name's length
inline constexpr size_t maxAddrLen = lenDmBase + 255;

// A destination as a header names it: an IP address, or a name still to be resolved.
struct Address {
  uint8_t type = 0;
  asio::ip::address ip;  // typeIPv4 and typeIPv6
  std::string name;      // typeDm, the bytes as sent
  uint16_t port = 0;

  // "192.0.2.1:80", "[2001:db8::1]:443", "example.com:443": the name exactly as sent, bracketed
  // when it holds ':'.
  std::string text() const;
  // As text(), but with the name as nameText shows it (a quoted name is not bracketed).
  std::string safeText() const;

  // The header's bytes; a name longer than 255 bytes is cut to 255.
  std::vector<uint8_t> bytes() const;
};

// A name from a header as log lines show it: in double quotes with escapes when it holds
// blanks, control bytes or non-ASCII, so that it cannot forge or break a line; else as it is.
std::string nameText(const std::string& name);

// The whole header's length as far as the bytes at the front of b tell: 0 while they are too
// few to tell (none yet, or a domain's length byte still missing), an error for an unknown type.
Result<size_t> addrLen(std::span<const uint8_t> b);

// Parses the header at the front of b. No address and no error: the header is not complete
// yet. On success, len is the header's length; bytes after it are not the header's.
struct ParsedAddr {
  std::optional<Address> addr;
  size_t len = 0;
  Error err;
};
ParsedAddr parseAddr(std::span<const uint8_t> b);

}  // namespace murkwire

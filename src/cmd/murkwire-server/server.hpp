// The bundled tunnel server: per client, the address header behind the client's IV, the check
// of the destination, the dial and the two relays.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "murkwire/encrypt/cipher.hpp"
#include "murkwire/error.hpp"
#include "murkwire/log.hpp"
#include "murkwire/net.hpp"  // Asio, after the standard headers

namespace murkwire::server {

inline constexpr uint8_t typeIPv4 = 1;
inline constexpr uint8_t typeDm = 3;
inline constexpr uint8_t typeIPv6 = 4;
// Address type, length byte, 255 name bytes, port.
inline constexpr size_t maxHeaderLen = 1 + 1 + 255 + 2;

// A destination as the client's address header names it: an IP address, or a name still to be
// resolved.
struct Destination {
  uint8_t type = 0;
  asio::ip::address ip;  // typeIPv4 and typeIPv6
  std::string name;      // typeDm
  uint16_t port = 0;

  // "192.0.2.1:80", "[2001:db8::1]:443", "example.com:443"; a name with bytes that are not
  // printable ASCII in double quotes with escapes.
  std::string text() const;
};

// Parses the address header at the front of b. No value and no error: the header is not
// complete yet. On success, headerLen is the header's length; bytes after it are payload.
struct ParsedHeader {
  std::optional<Destination> dest;
  size_t headerLen = 0;
  Error err;
};
ParsedHeader parseHeader(std::span<const uint8_t> b);

// True for addresses a server reachable from the internet must not open connections to: the
// unspecified, loopback, private, shared (CGNAT), link-local, multicast and reserved ranges, and
// IPv6 forms that carry such an IPv4 address (mapped, compatible, NAT64).
bool isNonPublic(const asio::ip::address& a);

struct Settings {
  std::unique_ptr<Cipher> cipher;  // template; every client works on its own Copy
  bool allowPrivate = false;
  DebugLog debug;
};

// Carries one accepted client from its address header to the end of its relays. Runs on the
// worker that owns the socket; settings live for the whole process.
asio::awaitable<void> handleClient(std::shared_ptr<StreamConn> client, const Settings& settings);

// Listens on listenAddr and serves clients for ever; fatal when listening fails.
[[noreturn]] void run(const std::string& listenAddr, const Settings& settings);

}  // namespace murkwire::server

// Parsing, building and text of the shared address header. Parsing works on whatever part of a
// header has arrived, so that callers can read it in pieces.
#include "murkwire/tunnel/address.hpp"

#include <algorithm>
#include <cstring>

#include "murkwire/base/quote.hpp"
#include "murkwire/net/hostport.hpp"

namespace murkwire {

// Only a domain header shows its name; any other type value, known or not, falls through to the
// IP.
std::string Address::text() const {
  std::string p = std::to_string(port);
  return JoinHostPort(type == typeDm ? name : ipText(ip), p);
}

// One space, control byte, DEL or non-ASCII byte is enough to have the whole name quoted; an empty
// name comes back as it is.
std::string nameText(const std::string& name) {
  for (unsigned char c : name)
    if (c <= ' ' || c >= 0x7f) return quote(name);
  return name;
}

std::string Address::safeText() const {
  // A name that nameText changed is joined to the port here; an unchanged one takes the same path
  // as text().
  if (type == typeDm)
    if (std::string shown = nameText(name); shown != name)
      return shown + ":" + std::to_string(port);
  return text();
}

std::vector<uint8_t> Address::bytes() const {
  std::vector<uint8_t> b;
  b.reserve(1 + 1 + 255 + 2);  // the longest header: a name of 255 bytes
  b.push_back(type);
  if (type == typeDm) {
    size_t n = std::min<size_t>(name.size(), 255);
    b.push_back(static_cast<uint8_t>(n));
    b.insert(b.end(), name.begin(), name.begin() + static_cast<std::ptrdiff_t>(n));
  } else if (type == typeIPv4) {
    auto a = (ip.is_v4() ? ip.to_v4() : asio::ip::address_v4()).to_bytes();
    b.insert(b.end(), a.begin(), a.end());
  } else if (type == typeIPv6) {
    auto a = (ip.is_v6() ? ip.to_v6() : asio::ip::address_v6()).to_bytes();
    b.insert(b.end(), a.begin(), a.end());
  }
  b.push_back(static_cast<uint8_t>(port >> 8));
  b.push_back(static_cast<uint8_t>(port));
  return b;
}

// A length of 0 without an error means that more bytes are needed to tell.
Result<size_t> addrLen(std::span<const uint8_t> b) {
  if (b.empty()) return {};
  switch (b[idType]) {
    case typeIPv4:
      return {lenIPv4, {}};
    case typeIPv6:
      return {lenIPv6, {}};
    case typeDm:
      if (b.size() <= idDmLen) return {};
      return {lenDmBase + size_t{b[idDmLen]}, {}};
  }
  return {0, Error("unsupported address type " + std::to_string(b[idType]))};
}

ParsedAddr parseAddr(std::span<const uint8_t> b) {
  ParsedAddr p;
  auto [len, err] = addrLen(b);
  if (err) {
    p.err = err;
    return p;
  }
  // An incomplete header is no error: the caller retries with more bytes. Bytes beyond len are
  // ignored.
  if (len == 0 || b.size() < len) return p;

  Address a;
  a.type = b[idType];
  if (a.type == typeIPv4) {
    a.ip = asio::ip::address_v4(
        asio::ip::address_v4::bytes_type{b[idIP0], b[idIP0 + 1], b[idIP0 + 2], b[idIP0 + 3]});
  } else if (a.type == typeIPv6) {
    asio::ip::address_v6::bytes_type v6;
    std::memcpy(v6.data(), &b[idIP0], v6.size());
    a.ip = asio::ip::address_v6(v6);
  } else {
    a.name.assign(reinterpret_cast<const char*>(&b[idDm0]), b[idDmLen]);
  }
  a.port = static_cast<uint16_t>(b[len - 2] << 8 | b[len - 1]);
  p.addr = std::move(a);
  p.len = len;
  return p;
}

}  // namespace murkwire

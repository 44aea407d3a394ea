// Address texts as the platform writes and splits them: host:port splitting with its error
// texts, and endpoints and IP addresses in the platform's forms.
#include "murkwire/net/hostport.hpp"

#include <charconv>
#include <cstring>
#include <string>

#include "murkwire/platform/platform.hpp"

namespace murkwire {

// Turns IP addresses and endpoints into text, and splits and joins host:port texts. An endpoint's
// address goes through ipText, which hands IPv6 bytes to ipv6Text, and then to JoinHostPort, which
// brackets a host holding a colon. An IPv4-mapped address comes out dotted, so it gets no
// brackets. Splitting removes the brackets and checks only how colons and brackets are placed, not
// whether host or port is valid.
std::string ipv6Text(const std::array<uint8_t, 16>& b) {
  static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char out[64];
  if (std::equal(b.begin(), b.begin() + 12, mapped)) {
    snprintf(out, sizeof out, "%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
    return out;
  }
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  // The leftmost longest run of at least two zero groups becomes "::".
  int bestAt = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Strictly greater keeps the first of equal runs: groups 2001:db8:0:0:1:0:0:1 leave bestAt at
    // 2, not 5.
    if (j - i > bestLen) bestAt = i, bestLen = j - i;
    i = j;
  }
  std::string s;
  for (int i = 0; i < 8; ++i) {
    if (i == bestAt) {
      s += "::";
      // The loop's own ++i steps over the last group of the run.
      i += bestLen - 1;
      continue;
    }
    // Right after "::" another separator would make three colons.
    if (!s.empty() && s.back() != ':') s += ':';
    snprintf(out, sizeof out, "%x", groups[i]);
    s += out;
  }
  return s;
}

std::string ipText(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_string();
  auto v6 = a.to_v6();
  std::string s = ipv6Text(v6.to_bytes());
  if (v6.scope_id() != 0 && !v6.is_v4_mapped()) {
    const std::string name = platform::interfaceName(v6.scope_id());
    s += '%';
    s += !name.empty() ? name : std::to_string(v6.scope_id());
  }
  return s;
}

std::string endpointText(const asio::ip::tcp::endpoint& ep) {
  return JoinHostPort(ipText(ep.address()), std::to_string(ep.port()));
}

bool endpointOfText(std::string_view text, asio::ip::tcp::endpoint& out) {
  // endpointText brackets IPv6 addresses alone, so the brackets say which parser reads the host,
  // and that parser refuses any other character.
  const bool v6 = !text.empty() && text.front() == '[';
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon < 2) return false;
  if (v6 && text[colon - 1] != ']') return false;
  const std::string_view host = v6 ? text.substr(1, colon - 2) : text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  uint16_t portNumber = 0;
  const char* portEnd = port.data() + port.size();
  auto [end, ec] = std::from_chars(port.data(), portEnd, portNumber);
  if (port.empty() || ec != std::errc() || end != portEnd) return false;
  // Asio reads a NUL-terminated text: the host is copied into a buffer of its own, long enough
  // for any address endpointText writes.
  char buf[64];
  if (host.empty() || host.size() >= sizeof buf) return false;
  std::memcpy(buf, host.data(), host.size());
  buf[host.size()] = '\0';
  asio::error_code err;
  const asio::ip::address a = v6 ? asio::ip::address(asio::ip::make_address_v6(buf, err))
                                 : asio::ip::address(asio::ip::make_address_v4(buf, err));
  if (err) return false;
  out = {a, portNumber};
  return true;
}

Result<HostPort> SplitHostPort(const std::string& addr) {
  auto fail = [&](const char* why) {
    return Result<HostPort>{{}, Error("address " + addr + ": " + why)};
  };
  size_t i = addr.rfind(':');
  if (i == std::string::npos) return fail("missing port in address");
  std::string host;
  size_t j = 0, k = 0;  // no '[' may follow j, no ']' may follow k
  if (addr[0] == '[') {
    size_t end = addr.find(']');
    if (end == std::string::npos) return fail("missing ']' in address");
    if (end + 1 == addr.size()) return fail("missing port in address");
    // The last colon must directly follow the bracket: "[::1]:80" has end 4 and i 5.
    if (end + 1 != i) {
      return fail(addr[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = addr.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = addr.substr(0, i);
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (addr.find('[', j) != std::string::npos) return fail("unexpected '[' in address");
  if (addr.find(']', k) != std::string::npos) return fail("unexpected ']' in address");
  // The port may be empty, as in "host:"; callers decide what that means.
  return {{std::move(host), addr.substr(i + 1)}, {}};
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace murkwire

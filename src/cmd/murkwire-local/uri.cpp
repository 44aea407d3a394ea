// The mw:// server URI: base64 of "method:password@host:port", or base64 of "method:password"
// followed by "@host:port" in clear.
#include "murkwire-local/uri.hpp"

#include <cstdint>
#include <limits>
#include <string_view>

#include "murkwire/base64.hpp"
#include "murkwire/quote.hpp"

namespace murkwire::local {

namespace {

const Error errInvalidURI("invalid URI");

// Splits text at its first ':'; false when it holds none.
bool splitAtColon(std::string_view text, std::string& before, std::string& after) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  before = text.substr(0, colon);
  after = text.substr(colon + 1);
  return true;
}

// A decimal integer: an optional sign, one or more digits and nothing else, within int64.
// There is no check against the range of TCP ports.
Result<int64_t> parsePort(std::string_view text) {
  auto fail = [&](const char* why) {
    return Result<int64_t>{0, Error("parsing port " + quote(text) + ": " + why)};
  };
  size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) i = 1;
  if (i == text.size()) return fail("invalid syntax");
  for (size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return fail("invalid syntax");
  }
  // Accumulate the magnitude; int64's negative end is one beyond its positive end.
  const uint64_t limit =
      static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    if (magnitude > (limit - digit) / 10) return fail("value out of range");
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return {static_cast<int64_t>(magnitude), Error()};
  return {static_cast<int64_t>(0 - magnitude), Error()};
}

}  // namespace

Result<std::string> parseURI(const std::string& u, Config& cfg) {
  if (u.empty()) return {"", Error()};
  std::string_view rest = u;
  if (rest.starts_with("mw://")) rest.remove_prefix(5);

  std::string method, password, host, portText;
  bool credentialsSplit = false, addressSplit = false;
  const size_t at = rest.find('@');
  if (at == std::string_view::npos) {
    // Everything is encoded: exactly one '@' must separate credentials from the address.
    auto [decoded, err] = base64Decode(rest);
    if (err) return {"", err};
    const size_t sep = decoded.find('@');
    if (sep == std::string::npos || decoded.find('@', sep + 1) != std::string::npos) {
      return {"", errInvalidURI};
    }
    const std::string_view all = decoded;
    credentialsSplit = splitAtColon(all.substr(0, sep), method, password);
    addressSplit = splitAtColon(all.substr(sep + 1), host, portText);
  } else {
    // Only the credentials are encoded, so the password may hold '@'.
    const std::string_view address = rest.substr(at + 1);
    if (address.empty()) return {"", errInvalidURI};
    addressSplit = splitAtColon(address, host, portText);
    auto [decoded, err] = base64Decode(rest.substr(0, at));
    if (err) return {"", err};
    credentialsSplit = splitAtColon(decoded, method, password);
  }
  if (!credentialsSplit || !addressSplit) return {"", errInvalidURI};

  cfg.Method = std::move(method);
  cfg.Password = std::move(password);
  auto [port, err] = parsePort(portText);
  if (err) return {"", err};
  cfg.ServerPort = port;
  return {std::move(host), Error()};
}

}  // namespace murkwire::local

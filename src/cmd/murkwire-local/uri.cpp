// The mw:// server URI: base64 of "method:password@host:port", or base64 of "method:password"
// followed by "@host:port" in clear.
#include "murkwire-local/uri.hpp"

#include <cstdint>
#include <string_view>

#include "murkwire/base/quote.hpp"
#include "murkwire/base/util.hpp"
#include "murkwire/config/base64.hpp"

namespace murkwire::local {

const Error errInvalidURI("invalid URI");

namespace {

// Splits text at its first ':'; false when it holds none.
bool splitAtColon(std::string_view text, std::string& before, std::string& after) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  before = text.substr(0, colon);
  after = text.substr(colon + 1);
  return true;
}

// A decimal integer within int64. There is no check against the range of TCP ports.
Result<int64_t> parsePort(std::string_view text) {
  const auto [value, fault] = parseDecimal(text);
  if (fault == Decimal::Fault::none) return {value, Error()};
  const char* why = fault == Decimal::Fault::syntax ? "invalid syntax" : "value out of range";
  return {0, Error("parsing port " + quote(text) + ": " + why)};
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

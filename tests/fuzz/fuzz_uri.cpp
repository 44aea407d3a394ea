// Fuzz target for the server URI and its base64 decoder and port converter, each checked against
// a plain reference written here from the URI's rules.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "murkwire-local/uri.hpp"
#include "murkwire/config/base64.hpp"

using namespace murkwire;

namespace {

// Runs one fuzz input through two checks: first as base64 text, then as a server URI. Each check
// computes the expected result with the reference code below, calls the real function, and aborts
// on a difference, which the fuzzer reports as a crash. The URI reference reuses the base64
// reference, since the credentials or the whole URI may be encoded.
constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Reference decoding: drop the line breaks, then whole groups of four, '=' only as the last one
// or two characters of the last group.
std::optional<std::string> refDecode(std::string_view text) {
  std::string s;
  for (char c : text)
    if (c != '\r' && c != '\n') s += c;
  if (s.size() % 4 != 0) return std::nullopt;
  // At most two '=' count as padding. A third stays among the data characters, where the alphabet
  // lookup refuses it.
  size_t pad = 0;
  while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') pad++;
  std::string out;
  uint32_t acc = 0;
  for (size_t i = 0; i < s.size() - pad; i++) {
    size_t v = alphabet.find(s[i]);
    if (v == std::string_view::npos) return std::nullopt;
    acc = acc << 6 | static_cast<uint32_t>(v);
    // Four 6-bit values make three bytes: "TWFu" is 19, 22, 5, 46 and gives "Man".
    if (i % 4 == 3) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>(acc >> 8);
      out += static_cast<char>(acc);
      acc = 0;
    }
  }
  // A short last group leaves spare low bits, which are dropped unchecked: "TQ==" and "TR==" both
  // give "M".
  if (pad == 1) {
    out += static_cast<char>(acc >> 10);
    out += static_cast<char>(acc >> 2);
  } else if (pad == 2) {
    out += static_cast<char>(acc >> 4);
  }
  return out;
}

// The offset an error must name when it is certain: the first character that can never stand in
// base64 text, when no '=' comes before it.
std::optional<size_t> certainFault(std::string_view text) {
  // The offset counts line breaks too, so it indexes the raw text: "ab\n*d" gives 3.
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '=') return std::nullopt;
    if (c != '\r' && c != '\n' && alphabet.find(c) == std::string_view::npos) return i;
  }
  return std::nullopt;
}

void checkDecode(std::string_view text) {
  auto got = base64Decode(text);
  auto want = refDecode(text);
  if (want.has_value() == static_cast<bool>(got.err)) abort();
  if (want && got.value != *want) abort();
  if (got.err) {
    const std::string prefix = "illegal base64 data at input byte ";
    if (!got.err.message().starts_with(prefix)) abort();
    size_t at = std::stoull(got.err.message().substr(prefix.size()));
    if (at > text.size()) abort();
    if (auto fault = certainFault(text); fault && at != *fault) abort();
  }
}

// from_chars takes a minus but no plus, so one plus is stripped here, and a second sign refused,
// or "+-5" would pass as -5. Only int64_t bounds the value: 70000 and -1 are accepted, empty text
// is not.
std::optional<int64_t> refPort(std::string_view t) {
  if (!t.empty() && t[0] == '+') {
    t.remove_prefix(1);
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

struct RefURI {
  enum { ok, invalid, decoder, badPort } outcome;
  std::string host, method, password;
  int64_t port = 0;
};

RefURI refParse(std::string_view u) {
  RefURI r{RefURI::ok};
  if (u.starts_with("mw://")) u.remove_prefix(5);
  std::string creds, address;
  if (size_t at = u.find('@'); at == std::string_view::npos) {
    auto decoded = refDecode(u);
    if (!decoded) return {RefURI::decoder};
    size_t sep = decoded->find('@');
    if (sep == std::string::npos || decoded->find('@', sep + 1) != std::string::npos)
      return {RefURI::invalid};
    creds = decoded->substr(0, sep);
    address = decoded->substr(sep + 1);
  } else {
    address = u.substr(at + 1);
    // Tested before decoding, so an empty address is reported as invalid even when the credentials
    // are bad base64.
    if (address.empty()) return {RefURI::invalid};
    auto decoded = refDecode(u.substr(0, at));
    if (!decoded) return {RefURI::decoder};
    creds = *decoded;
  }
  // The first colon splits each half, so a password may hold colons, while "h:1:2" fails on port
  // "1:2".
  size_t c1 = creds.find(':'), c2 = address.find(':');
  if (c1 == std::string::npos || c2 == std::string::npos) return {RefURI::invalid};
  r.method = creds.substr(0, c1);
  r.password = creds.substr(c1 + 1);
  r.host = address.substr(0, c2);
  auto p = refPort(std::string_view(address).substr(c2 + 1));
  if (!p) {
    r.outcome = RefURI::badPort;
    return r;
  }
  r.port = *p;
  return r;
}

void checkURI(const std::string& u) {
  Config cfg;
  // Preset values show whether an empty URI leaves the configuration untouched.
  cfg.Method = "m0";
  cfg.Password = "p0";
  cfg.ServerPort = 7;
  auto [host, err] = local::parseURI(u, cfg);
  if (u.empty()) {
    if (err || !host.empty() || cfg.Method != "m0" || cfg.Password != "p0" || cfg.ServerPort != 7)
      abort();
    return;
  }
  RefURI want = refParse(u);
  switch (want.outcome) {
    case RefURI::ok:
      if (err || host != want.host || cfg.Method != want.method || cfg.Password != want.password ||
          cfg.ServerPort != want.port)
        abort();
      break;
    case RefURI::invalid:
      if (err != local::errInvalidURI) abort();
      break;
    case RefURI::decoder:
      if (!err.message().starts_with("illegal base64 data at input byte ")) abort();
      break;
    case RefURI::badPort:
      if (!err.message().starts_with("parsing port ")) abort();
      break;
  }
  // Holds for every outcome: an error comes with no host, and Server stays null.
  if (err && !host.empty()) abort();
  if (!cfg.Server.is_null()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  checkDecode(in);
  checkURI(in);
  return 0;
}

// Fuzz target for what a server's owner hands to users: the host check of -uri and
// -client-config, and the URI and client file of a port. A host the check lets through must give
// a URI that murkwire-local reads back to the same port, and a file that decodes to it.
// Input: two bytes of port, one choosing the method, then the host, a NUL and the password.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "murkwire-local/uri.hpp"
#include "murkwire-server/handout.hpp"
#include "murkwire/config/config.hpp"

using namespace murkwire;

namespace {

const char* const methods[] = {"aes-256-cfb", "chacha20-ietf", "rc4-md5", "salsa20"};

std::string bare(const std::string& host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

void checkURI(const server::UserPort& u) {
  const std::string fault = server::hostFault("uri", u.host);
  if (!fault.empty()) {
    // The fault never repeats the password a URI would carry.
    if (!fault.starts_with("-uri ") && !fault.starts_with("invalid -uri host ")) abort();
    return;
  }
  Config cfg;
  auto [host, err] = local::parseURI(server::uriOf(u), cfg);
  if (err || host != u.host || cfg.Method != u.method || cfg.Password != u.password ||
      cfg.ServerPort != u.port)
    abort();
}

void checkClientFile(const server::UserPort& u) {
  const std::string fault = server::hostFault("client-config", u.host);
  if (!fault.empty()) {
    if (!fault.starts_with("-client-config ") && !fault.starts_with("invalid -client-config host "))
      abort();
    return;
  }
  auto text = server::clientConfigText(u);
  if (text.err) {
    if (text.err.message().empty()) abort();
    return;
  }
  auto c = decodeConfig(text.value);
  if (c.err || !c.value.Server.is_string() || c.value.Server.get<std::string>() != bare(u.host) ||
      c.value.ServerPort != u.port || c.value.Password != u.password ||
      c.value.Method != u.method || c.value.LocalAddress != "127.0.0.1" ||
      c.value.LocalPort != 1080 || !c.value.unknownKeys.empty())
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  server::UserPort u;
  u.port = data[0] | data[1] << 8;
  u.method = methods[data[2] % std::size(methods)];
  std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
  const size_t sep = rest.find('\0');
  u.host = std::string(rest.substr(0, sep));
  if (sep != std::string_view::npos) u.password = std::string(rest.substr(sep + 1));
  checkURI(u);
  checkClientFile(u);
  return 0;
}

// The mw:// server URI.
#include "murkwire-local/uri.hpp"

namespace murkwire::local {

// Stand-in until the URI decoder lands.
Result<std::string> parseURI(const std::string& u, Config& cfg) {
  if (u.empty()) return {"", Error()};
  return {"", Error("invalid URI")};
}

}  // namespace murkwire::local

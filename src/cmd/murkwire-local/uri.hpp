// The mw:// server URI: method, password, host and port in one base64 text, decoded into the
// command line's configuration record.
#pragma once

#include <string>

#include "murkwire/base/error.hpp"
#include "murkwire/config/config.hpp"

namespace murkwire::local {

// Decodes u, writing Method, Password and ServerPort into cfg, and returns the host (possibly
// empty). An empty u returns an empty host and leaves cfg alone.
Result<std::string> parseURI(const std::string& u, Config& cfg);

}  // namespace murkwire::local

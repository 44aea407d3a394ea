// The mw:// server URI: method, password, host and port in one base64 text, decoded into the
// command line's configuration record.
#pragma once

#include <string>

#include "murkwire/base/error.hpp"
#include "murkwire/config/config.hpp"

namespace murkwire::local {

// A URI that does not split into "method:password" and "host:port" at one '@'.
extern const Error errInvalidURI;  // "invalid URI"

// Decodes u, writing Method, Password and ServerPort into cfg, and returns the host (possibly
// empty). An empty u returns an empty host and leaves cfg alone. The error is errInvalidURI, the
// base64 decoder's, or "parsing port ...".
Result<std::string> parseURI(const std::string& u, Config& cfg);

}  // namespace murkwire::local

// Lexical operations on '/'-separated paths, and the place start-up looks for a configuration
// file when the one it was given is not there: beside the program.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace murkwire {

// The shortest path naming the same file by lexical rules alone: runs of '/' become one, "."
// elements go, a ".." element removes the element before it (at the root it is dropped, at
// the start of a relative path it stays), a trailing '/' goes unless the path is "/" itself,
// and an empty result is ".". The file system is not consulted: backslashes are ordinary.
std::string cleanPath(std::string_view path);

// The directory part of a program path (argument zero): everything up to its last '/',
// cleaned. "/opt/proxy/murkwire-local" gives "/opt/proxy", "/murkwire-local" gives "/", and a
// bare name or "./murkwire-local" gives ".".
std::string dirOf(std::string_view argv0);

// dir and name joined by '/' and cleaned; an empty dir gives the cleaned name.
std::string joinPath(std::string_view dir, std::string_view name);

// The configuration file beside the program, "<dirOf(argv0)>/config.json" cleaned, or nothing
// when the program was started from the working directory (its directory is "."), where the
// default file name has been looked for already.
std::optional<std::string> fallbackConfigPath(std::string_view argv0);

}  // namespace murkwire

// Small process-wide helpers: the version line, the regular-file test and the cause texts of
// system errors.
#pragma once

#include <string>
#include <string_view>

#include "murkwire/error.hpp"

namespace murkwire {

inline constexpr const char* kVersion = "1.2.2";

// Writes "murkwire version 1.2.2" and a line break to standard output (no time stamp).
void PrintVersion();

// True when path names a regular file (links followed). A missing path, or a link leading
// nowhere, gives false and no error; any other kind of entry gives false and the error
// "<path> exists but is not regular file"; other failures of the status call give their error.
Result<bool> IsFileExists(const std::string& path);

}  // namespace murkwire

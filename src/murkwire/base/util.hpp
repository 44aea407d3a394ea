// Small process-wide helpers: the version line, the regular-file test, the cause texts of
// system errors and the decimal conversion that port texts share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "murkwire/base/error.hpp"

namespace murkwire {

// Writes "murkwire version " and the build's version (versionText) and a line break to
// standard output (no time stamp).
void PrintVersion();

// True when path names a regular file (links followed). A missing path, or a link leading
// nowhere, gives false and no error; any other kind of entry gives false and the error
// "<path> exists but is not regular file"; other failures of the status call give their error.
Result<bool> IsFileExists(const std::string& path);

// A decimal integer: an optional '+' or '-', then one or more ASCII digits and nothing else.
// Fault syntax: any other text; range: beyond int64, value then being the nearest end of the
// range. With signAloneIsZero, an empty text or a sign alone reads as 0, as the platform reads
// the port of an address.
struct Decimal {
  enum class Fault { none, syntax, range };
  int64_t value = 0;
  Fault fault = Fault::none;
};
Decimal parseDecimal(std::string_view text, bool signAloneIsZero = false);

}  // namespace murkwire

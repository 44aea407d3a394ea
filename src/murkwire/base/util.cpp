// The version line, the regular-file test, system error texts and the decimal conversion.
#include "murkwire/base/util.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

#include "murkwire/base/log.hpp"
#include "murkwire/base/version.hpp"
#include "murkwire/platform/platform.hpp"

namespace murkwire {

void PrintVersion() {
  writeAll(STDOUT_FILENO, std::string("murkwire version ") + versionText + "\n");
}

Result<bool> IsFileExists(const std::string& path) {
  bool regular = false;
  if (const int e = platform::fileStatus(path, regular)) {
    // ENOTDIR: a component of the path is a file, so nothing can exist below it.
    if (e == ENOENT || e == ENOTDIR) return {false, Error()};
    return {false, Error("stat " + path + ": " + sysErrorText(e))};
  }
  if (!regular) return {false, Error(path + " exists but is not regular file")};
  return {true, Error()};
}

Decimal parseDecimal(std::string_view text, bool signAloneIsZero) {
  std::string_view digits = text;
  const bool negative = digits.starts_with('-');
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() && signAloneIsZero) return {};
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isDigit))
    return {0, Decimal::Fault::syntax};
  // from_chars reads a '-' itself but knows no '+'.
  int64_t value = 0;
  const char* first = negative ? text.data() : digits.data();
  if (std::from_chars(first, text.data() + text.size(), value).ec == std::errc()) return {value};
  return {negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max(),
          Decimal::Fault::range};
}

}  // namespace murkwire

// invariantBroken: the message and the abort behind MURKWIRE_CHECK.
#include "murkwire/base/check.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace murkwire {

void invariantBroken(std::string_view what, const char* file, int line) {
  // One write, so that the line stays whole beside other threads' output.
  std::string msg = "murkwire: invariant broken at ";
  msg += file;
  msg += ':';
  msg += std::to_string(line);
  msg += ": ";
  msg += what;
  msg += '\n';
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, msg.data(), msg.size());
  std::abort();
}

}  // namespace murkwire

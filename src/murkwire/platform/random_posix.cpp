// The operating system's random source on Linux: getrandom, apart from the other calls so that
// the cipher layer links it alone.
#include <sys/random.h>

#include <cerrno>

#include "murkwire/platform/platform.hpp"

namespace murkwire::platform {

Error systemRandom(std::span<uint8_t> b) {
  size_t got = 0;
  while (got < b.size()) {
    ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("getrandom: " + sysErrorText(errno));
    }
    got += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace murkwire::platform

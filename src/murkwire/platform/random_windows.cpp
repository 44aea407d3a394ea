// The operating system's random source on Windows: the system's preferred generator through
// BCryptGenRandom, apart from the other calls so that the cipher layer links it alone.
// bcrypt.h needs windows.h's types first.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <algorithm>
#include <climits>
#include <string>

#include "murkwire/platform/platform.hpp"

namespace murkwire::platform {

Error systemRandom(std::span<uint8_t> b) {
  size_t got = 0;
  while (got < b.size()) {
    const ULONG n = static_cast<ULONG>(std::min<size_t>(b.size() - got, ULONG_MAX));
    NTSTATUS st = ::BCryptGenRandom(nullptr, b.data() + got, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) return Error("BCryptGenRandom: status " + std::to_string(static_cast<long>(st)));
    got += n;
  }
  return {};
}

}  // namespace murkwire::platform

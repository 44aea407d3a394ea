// The handshake budget's line when it is full, and the dial counts as atomic counters.
#include "murkwire-server/budget.hpp"

#include <sys/resource.h>

#include <string>

#include "murkwire/base/log.hpp"

namespace murkwire::server {

HandshakeLimits handshakeLimits() {
  HandshakeLimits l;
  l.onFull = [](size_t total) {
    LogPrintln("all " + std::to_string(total) +
               " seats of connections in the handshake are taken: the oldest is closed for each "
               "new one");
  };
  return l;
}

Budget::Hold Budget::take(size_t cap, bool* firstRefusal) {
  if (cap == 0) cap = defaultCap_.load(std::memory_order_relaxed);
  Hold h;
  size_t n = count_.load(std::memory_order_relaxed);
  do {
    if (cap != 0 && n >= cap) {
      const bool first = !refused_.exchange(true, std::memory_order_relaxed);
      if (firstRefusal) *firstRefusal = first;
      return h;
    }
  } while (!count_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  if (n + 1 <= cap / 2) refused_.store(false, std::memory_order_relaxed);
  h.owner_ = this;
  return h;
}

size_t shareOfDescriptorLimit(size_t share) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<size_t>(rl.rlim_cur / share);
}

}  // namespace murkwire::server

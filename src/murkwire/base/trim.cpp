// Counts live connections and trims the allocator when a load has passed.
#include "murkwire/base/trim.hpp"

#include <malloc.h>

#include <atomic>
#include <mutex>

// jemalloc's control call, present when the program is linked with jemalloc (a weak reference:
// null otherwise).
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

namespace murkwire {
namespace {

// Returns the free pages of every arena to the system.
void releaseFreePages() {
  if (mallctl) {
    // "arena.<MALLCTL_ARENAS_ALL>.purge": all arenas, their dirty and their muzzy pages.
    mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
    return;
  }
  malloc_trim(0);
}

std::atomic<size_t> live{0};
std::atomic<size_t> peak{0};
std::atomic<size_t> trims{0};
std::mutex trimming;

}  // namespace

void connectionOpened() {
  size_t now = live.fetch_add(1, std::memory_order_relaxed) + 1;
  size_t p = peak.load(std::memory_order_relaxed);
  while (now > p && !peak.compare_exchange_weak(p, now, std::memory_order_relaxed)) {
  }
}

void connectionClosed() {
  size_t now = live.fetch_sub(1, std::memory_order_relaxed) - 1;
  size_t p = peak.load(std::memory_order_relaxed);
  if (p < trimMinPeak || now * 2 > p) return;
  // One trim at a time; a worker that finds another trimming goes on with its work.
  std::unique_lock lock(trimming, std::try_to_lock);
  if (!lock.owns_lock()) return;
  p = peak.load(std::memory_order_relaxed);
  if (p < trimMinPeak || now * 2 > p) return;
  peak.store(live.load(std::memory_order_relaxed), std::memory_order_relaxed);
  releaseFreePages();
  trims.fetch_add(1, std::memory_order_relaxed);
}

size_t trimCount() { return trims.load(std::memory_order_relaxed); }

}  // namespace murkwire

// The per-thread free lists behind takeOpBlock and giveOpBlock.
#include "murkwire/base/opmemory.hpp"

#include <cstdint>

namespace murkwire {

namespace {

constexpr size_t classes = opBlockMax / opBlockGrain;

struct FreeBlock {
  FreeBlock* next;
};

// Plain thread-local data, so that reaching it costs no initialisation check; the clean-up
// that frees what a thread kept is registered on the first block it keeps.
struct KeptBlocks {
  FreeBlock* head[classes];
  uint16_t count[classes];
  bool cleanupRegistered;
  bool gone;  // the thread's clean-up has run: blocks freed after it go straight back
};
thread_local KeptBlocks kept;

struct Cleanup {
  ~Cleanup() {
    kept.gone = true;
    for (size_t c = 0; c < classes; c++) {
      while (FreeBlock* b = kept.head[c]) {
        kept.head[c] = b->next;
        ::operator delete(b);
      }
      kept.count[c] = 0;
    }
  }
};

void registerCleanup() {
  thread_local Cleanup cleanup;
  (void)cleanup;
  kept.cleanupRegistered = true;
}

size_t classOf(size_t size) { return (size + opBlockGrain - 1) / opBlockGrain - 1; }

}  // namespace

void* takeOpBlock(size_t size) {
  size_t c = classOf(size);
  if (FreeBlock* b = kept.head[c]) {
    kept.head[c] = b->next;
    kept.count[c]--;
    return b;
  }
  return ::operator new((c + 1) * opBlockGrain);
}

void giveOpBlock(void* p, size_t size) {
  size_t c = classOf(size);
  if (kept.gone || kept.count[c] >= opBlocksKept) return ::operator delete(p);
  if (!kept.cleanupRegistered) registerCleanup();
  auto* b = static_cast<FreeBlock*>(p);
  b->next = kept.head[c];
  kept.head[c] = b;
  kept.count[c]++;
}

}  // namespace murkwire

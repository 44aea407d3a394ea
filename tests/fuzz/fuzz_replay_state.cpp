// Fuzz target for the replay memory's state file loader: whatever the file holds, the load
// either takes it whole or leaves both filters empty and says why; it never crashes. The first
// input byte chooses whether the file's checksum is made right before it is read, so that
// mutated tables reach the restore and not only the checksum's refusal.
#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "murkwire-server/replaystate.hpp"

using namespace murkwire;
using namespace murkwire::server;

namespace {

// Small filters, so that a whole state file is a few kilobytes.
constexpr size_t perGeneration = 64;

bool empty(const IvFilter& f) { return f.shape().count == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const bool ready = sodium_init() >= 0;
  if (!ready) abort();
  std::vector<uint8_t> file(data + 1, data + size);
  if ((data[0] & 1) && file.size() >= crypto_generichash_BYTES) {
    size_t body = file.size() - crypto_generichash_BYTES;
    crypto_generichash(file.data() + body, crypto_generichash_BYTES, file.data(), body, nullptr, 0);
  }
  int fd = memfd_create("replay-state", MFD_CLOEXEC);
  if (fd < 0) abort();
  if (!file.empty() && ::write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size()))
    abort();
  ReplayMemory m(perGeneration);
  std::string why = loadReplayState(m, "/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  if (!why.empty() && (!empty(m.served) || !empty(m.clientBlocks))) abort();
  for (IvFilter* f : {&m.served, &m.clientBlocks}) {
    IvFilter::Shape s = f->shape();
    if (s.count > s.perGeneration || s.current > 1) abort();
  }
  // A loaded memory goes on working: a fresh entry is admitted once, then known.
  Entry e{};
  e[0] = 0x5a;
  e[15] = static_cast<uint8_t>(size);
  bool first = m.served.admit(e);
  if (m.served.admit(e) || (!first && !m.served.contains(e))) abort();
  return 0;
}

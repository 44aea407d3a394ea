// The cost of murkwire-server's replay memory per connection: admitting one fresh IV (alone and
// with four workers contending for the lock), recording a CFB stream's first KiB of blocks, and
// a whole connection's share as the server pays it (client IV admitted, server IV recorded, both
// directions' first KiB of 16-byte blocks).
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstring>

#include "murkwire-server/replay.hpp"

namespace {

using murkwire::server::Entry;
using murkwire::server::recordedStreamBytes;

murkwire::server::ReplayMemory& memory() {
  static murkwire::server::ReplayMemory m;
  return m;
}

std::atomic<uint64_t> nextIv{0};

Entry numbered(uint64_t n, uint8_t tag) {
  Entry e{};
  std::memcpy(e.data(), &n, sizeof n);
  e[15] = tag;
  return e;
}

void AdmitFreshIv(benchmark::State& state) {
  uint64_t n = nextIv.fetch_add(uint64_t{1} << 40);
  for (auto _ : state)
    benchmark::DoNotOptimize(memory().served.admit(numbered(n++, 1), &memory().clientBlocks));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(AdmitFreshIv)->Threads(1)->Threads(4)->UseRealTime();

void RecordFirstKiB(benchmark::State& state) {
  std::array<Entry, recordedStreamBytes / 16> blocks;
  uint64_t n = nextIv.fetch_add(uint64_t{1} << 40);
  for (auto _ : state) {
    for (auto& b : blocks) b = numbered(n++, 2);
    memory().served.record(blocks);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RecordFirstKiB)->Threads(1)->Threads(4)->UseRealTime();

void WholeConnection(benchmark::State& state) {
  std::array<Entry, recordedStreamBytes / 16> blocks;
  uint64_t n = nextIv.fetch_add(uint64_t{1} << 40);
  for (auto _ : state) {
    benchmark::DoNotOptimize(memory().served.admit(numbered(n++, 3), &memory().clientBlocks));
    for (auto& b : blocks) b = numbered(n++, 4);
    memory().clientBlocks.record(blocks);
    Entry serverIv = numbered(n++, 5);
    memory().served.record({&serverIv, 1});
    for (auto& b : blocks) b = numbered(n++, 6);
    memory().served.record(blocks);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(WholeConnection)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

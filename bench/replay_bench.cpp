// The cost of murkwire-server's replay check per connection: one look-up and insertion of a
// fresh IV, alone and with several workers at once contending for the filter's lock.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstring>

#include "murkwire-server/replay.hpp"

namespace {

murkwire::server::IvFilter& filter() {
  static murkwire::server::IvFilter f;
  return f;
}

std::atomic<uint64_t> nextIv{0};

void FirstSeenFreshIv(benchmark::State& state) {
  std::array<uint8_t, 16> iv{};
  iv[15] = static_cast<uint8_t>(state.thread_index());
  uint64_t n = nextIv.fetch_add(uint64_t{1} << 40);
  for (auto _ : state) {
    std::memcpy(iv.data(), &n, sizeof n);
    n++;
    benchmark::DoNotOptimize(filter().firstSeen(iv));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FirstSeenFreshIv)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

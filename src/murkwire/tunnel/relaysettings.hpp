// RelaySettings: what a relay is told by the program that starts it, in place of process-wide
// values. The program owns one and hands it down by reference to every relay it starts.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

namespace murkwire {

// Where a bulk relay with a tunnel at one end ciphers. measured, as the programs run: in place
// on its worker, and on the worker's cipher thread only once its cipher proves slower than its
// reads and writes together (a feedback mode, say), since for a fast cipher the hand-over
// between the two threads costs more than the second core gives. never and always, for tests:
// in place throughout, or on the cipher thread from the start of each bulk run.
enum class ApartRule { measured, never, always };

// What bulk relays have done, counted for tests and benchmarks: the pieces they ciphered in place
// on their workers and those they handed to the workers' cipher threads. Relays of every worker
// count into one record, hence the atomics.
struct RelayStats {
  std::atomic<uint64_t> cipheredInPlace{0};
  std::atomic<uint64_t> cipheredApart{0};
};

// The buffer pools are not among them: they are the one pool object the whole process shares
// (leakybuf.hpp), as connections of every worker and program take from it alike.
struct RelaySettings {
  // Read time-out in nanoseconds; 0 means none. murkwire-server's reload stores a new value
  // while relays read it, so it is an atomic (read as cheaply as a plain value).
  std::atomic<int64_t> readTimeout{0};
  ApartRule apart = ApartRule::measured;
  // Where the relays count what they do, when set; it must outlive them.
  RelayStats* stats = nullptr;
};

// A time-out in seconds as RelaySettings::readTimeout holds it, saturating instead of
// overflowing.
constexpr int64_t readTimeoutNanos(int64_t seconds) {
  constexpr int64_t nanosPerSecond = 1'000'000'000;
  constexpr int64_t hi = std::numeric_limits<int64_t>::max();
  constexpr int64_t lo = std::numeric_limits<int64_t>::min();
  if (seconds > hi / nanosPerSecond) return hi;
  if (seconds < lo / nanosPerSecond) return lo;
  return seconds * nanosPerSecond;
}

}  // namespace murkwire

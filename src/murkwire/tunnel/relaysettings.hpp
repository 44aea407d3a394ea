// RelaySettings: what a relay is told by the program that starts it, in place of process-wide
// values. The program owns one and hands it down by reference to every relay it starts.
#pragma once

#include <atomic>
#include <cstdint>

namespace murkwire {

// Where a bulk relay with a tunnel at one end ciphers. measured, as the programs run: in place
// on its worker, and on the worker's cipher thread only once its cipher proves slower than its
// reads and writes together (a feedback mode, say), since for a fast cipher the hand-over
// between the two threads costs more than the second core gives. never and always, for tests:
// in place throughout, or on the cipher thread from the start of each bulk run.
enum class ApartRule { measured, never, always };

struct RelaySettings {
  // Read time-out in nanoseconds; 0 means none. murkwire-server's reload stores a new value
  // while relays read it, so it is an atomic (read as cheaply as a plain value).
  std::atomic<int64_t> readTimeout{0};
  ApartRule apart = ApartRule::measured;
};

}  // namespace murkwire

// Gives the memory of ended connections back to the system once a load has passed: the allocator
// (jemalloc in the programs, the C library's elsewhere) keeps what a burst of connections freed
// until asked to let go.
#pragma once

#include <cstddef>

namespace murkwire {

// Called as a TCP connection is made and as it is destroyed. When the number of live connections
// has fallen to half of its peak since the last trim (a peak of at least trimMinPeak), the
// allocator returns its free pages; the cost is thus spread over many connection ends.
void connectionOpened();
void connectionClosed();

inline constexpr size_t trimMinPeak = 64;

// For tests: how many times the allocator was asked to return memory.
size_t trimCount();

}  // namespace murkwire

// Stand-in for the relay unit: only the process-wide read time-out, so that start-up links.
// The relay unit replaces this file whole.
#include "murkwire/pipe.hpp"

namespace murkwire {

int64_t readTimeout = 0;

void SetReadTimeout(StreamConn& c) {}

}  // namespace murkwire

// TEMPORARY: the relay unit that owns readTimeout has not landed on this branch yet; this
// definition lets the unit tests link. Delete this file when pipe.cpp is in the tree.
#include <cstdint>

namespace murkwire {
int64_t readTimeout = 0;
}  // namespace murkwire

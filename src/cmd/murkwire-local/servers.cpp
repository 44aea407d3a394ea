// The server table. Stand-ins until the data path lands.
#include "murkwire-local/servers.hpp"

namespace murkwire::local {

void seedRand(int64_t seed) {}
int64_t randIntn(int64_t n) { return 0; }
void parseServerConfig(const Config& config) {}
size_t serverCount() { return 0; }

}  // namespace murkwire::local
